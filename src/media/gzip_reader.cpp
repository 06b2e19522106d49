#include <zlib.h>

#include "media/unpackers.h"

namespace korvela::media {
namespace {

// zlib's inflate, for gzip files (several members one after the other
// too) and, without a header, for deflated zip members. zlib checks each
// gzip member's CRC-32 and length itself.
class InflateReader : public ImageReader {
 public:
  // `window_bits` 15 + 16: gzip; -15: raw deflate.
  InflateReader(PackedInput input, int window_bits, std::optional<std::uint64_t> size, std::uint32_t crc)
      : input_(std::move(input)), gzip_(window_bits > 0), size_(size), crc_(crc) {
    ready_ = inflateInit2(&stream_, window_bits) == Z_OK;
  }
  ~InflateReader() override { inflateEnd(&stream_); }
  InflateReader(const InflateReader&) = delete;
  InflateReader& operator=(const InflateReader&) = delete;

  ReadResult Read(unsigned char* out, std::size_t size) override {
    if (!ready_) return {0, false, "The decompressor could not be started."};
    std::size_t produced = 0;
    while (produced < size && !ended_) {
      std::string error;
      if (!input_.Refill(&error)) return {0, false, error};
      // zlib counts in 32 bits: at most 1 GiB in one call.
      const std::size_t room = std::min<std::size_t>(size - produced, 1u << 30);
      stream_.next_in = const_cast<Bytef*>(input_.data());
      stream_.avail_in = static_cast<uInt>(input_.available());
      stream_.next_out = out + produced;
      stream_.avail_out = static_cast<uInt>(room);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      input_.Consume(input_.available() - stream_.avail_in);
      const std::size_t made = room - stream_.avail_out;
      if (!gzip_) crc_seen_ = crc32_z(crc_seen_, out + produced, made);
      produced += made;
      total_ += made;
      if (result == Z_STREAM_END) {
        if (!gzip_) {
          ended_ = true;
          continue;
        }
        switch (AfterMember(&error)) {
          case After::End:
            ended_ = true;
            break;
          case After::Member:
            break;
          case After::Unreadable:
            return {0, false, error};
          case After::Damage:
            return {0, false, kDamagedImageText};
        }
      } else if (result == Z_BUF_ERROR && input_.Exhausted()) {
        return {0, false, kDamagedImageText};  // the file ends before the stream does
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        return {0, false, kDamagedImageText};
      }
    }
    if (ended_ && !gzip_ && ((size_ && total_ != *size_) || crc_seen_ != crc_)) return {0, false, kDamagedImageText};
    return {produced, ended_, {}};
  }

  std::uint64_t FileBytesRead() const override { return input_.BytesRead(); }

 private:
  enum class After { End, Member, Unreadable, Damage };

  // After one gzip member another may follow, as pigz and cat write them;
  // the file ends after the last one. Anything else there (a member cut
  // off, bytes of another file) means the image is not what was packed.
  // The next header is looked at whole, even where it straddles a step of
  // the input.
  After AfterMember(std::string* error) {
    if (!input_.Fill(3, error)) return After::Unreadable;
    if (input_.Left() == 0) return After::End;
    const unsigned char* next = input_.data();
    if (input_.available() < 3 || next[0] != 0x1f || next[1] != 0x8b || next[2] != 8) return After::Damage;
    return inflateReset(&stream_) == Z_OK ? After::Member : After::Damage;
  }

  PackedInput input_;
  bool gzip_;
  std::optional<std::uint64_t> size_;
  std::uint32_t crc_;
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::uint64_t total_ = 0;
  std::uint32_t crc_seen_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> MakeGzipReader(PackedInput input) {
  return std::make_unique<InflateReader>(std::move(input), 15 + 16, std::nullopt, 0);
}

std::unique_ptr<ImageReader> MakeDeflateReader(PackedInput input, std::uint64_t size, std::uint32_t crc32) {
  return std::make_unique<InflateReader>(std::move(input), -15, size, crc32);
}

}  // namespace korvela::media
