#include <bzlib.h>

#include "media/unpackers.h"

namespace korvela::media {
namespace {

// libbz2, with several streams one after the other as pbzip2 writes them.
class Bzip2Reader : public ImageReader {
 public:
  explicit Bzip2Reader(PackedInput input) : input_(std::move(input)) { Begin(); }
  ~Bzip2Reader() override {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;

  ReadResult Read(unsigned char* out, std::size_t size) override {
    if (ended_) return {0, true, {}};
    if (!ready_) return {0, false, "The decompressor could not be started."};
    std::size_t produced = 0;
    while (produced < size && !ended_) {
      std::string error;
      if (!input_.Refill(&error)) return {0, false, error};
      const std::size_t room = std::min<std::size_t>(size - produced, 1u << 30);
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input_.data()));
      stream_.avail_in = static_cast<unsigned>(input_.available());
      stream_.next_out = reinterpret_cast<char*>(out + produced);
      stream_.avail_out = static_cast<unsigned>(room);
      const int result = BZ2_bzDecompress(&stream_);
      const std::size_t made = room - stream_.avail_out;
      const bool moved = made > 0 || stream_.avail_in != input_.available();
      input_.Consume(input_.available() - stream_.avail_in);
      produced += made;
      // The file ended inside a stream: nothing more can come out.
      if (result == BZ_OK && !moved && input_.Exhausted()) return {0, false, kDamagedImageText};
      if (result == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&stream_);
        ready_ = false;
        // Another stream may follow, as pbzip2 writes one for each block;
        // the file ends after the last one, and anything else there is
        // damage. The next header is looked at whole, even where it
        // straddles a step of the input.
        if (!input_.Fill(4, &error)) return {0, false, error};
        if (input_.Left() == 0) {
          ended_ = true;
        } else if (IsStreamHeader(input_.data(), input_.available())) {
          Begin();
          if (!ready_) return {0, false, "The decompressor could not be started."};
        } else {
          return {0, false, kDamagedImageText};
        }
      } else if (result != BZ_OK) {
        return {0, false, kDamagedImageText};
      }
    }
    return {produced, ended_, {}};
  }

  std::uint64_t FileBytesRead() const override { return input_.BytesRead(); }

 private:
  // "BZh" and the block size, '1' to '9'.
  static bool IsStreamHeader(const unsigned char* bytes, std::size_t available) {
    return available >= 4 && bytes[0] == 'B' && bytes[1] == 'Z' && bytes[2] == 'h' && bytes[3] >= '1' &&
           bytes[3] <= '9';
  }

  void Begin() {
    stream_ = bz_stream{};
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }

  PackedInput input_;
  bz_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ImageReader> MakeBzip2Reader(PackedInput input) {
  return std::make_unique<Bzip2Reader>(std::move(input));
}

}  // namespace korvela::media
