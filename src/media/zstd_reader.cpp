#include <zstd.h>
#include <zstd_errors.h>

#include "media/unpackers.h"

namespace korvela::media {
namespace {

// The largest window a frame may ask for: 128 MiB, as zstd -d allows
// without --memory, so that the window is the decoder's memory and the
// write's stays bounded; frames made with --long=28 and more are refused.
constexpr int kMaxWindowLog = 27;

// libzstd's streaming decoder, frame after frame; anything after the last
// frame but skippable frames is damage.
class ZstdReader : public ImageReader {
 public:
  explicit ZstdReader(PackedInput input) : input_(std::move(input)), context_(ZSTD_createDStream()) {
    if (context_ != nullptr) ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kMaxWindowLog);
  }
  ~ZstdReader() override { ZSTD_freeDStream(context_); }
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  ReadResult Read(unsigned char* out, std::size_t size) override {
    if (context_ == nullptr) return {0, false, "The decompressor could not be started."};
    ZSTD_outBuffer output{out, size, 0};
    while (output.pos < output.size) {
      std::string error;
      if (!input_.Refill(&error)) return {0, false, error};
      if (input_.Exhausted() && frame_done_) return {output.pos, true, {}};
      ZSTD_inBuffer in{input_.data(), input_.available(), 0};
      const std::size_t before = output.pos;
      const std::size_t result = ZSTD_decompressStream(context_, &output, &in);
      input_.Consume(in.pos);
      if (ZSTD_isError(result)) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge) {
          return {0, false, kUnpackMemoryText};
        }
        return {0, false, kDamagedImageText};
      }
      frame_done_ = result == 0;
      // The file ended inside a frame: nothing more can come out.
      if (input_.Exhausted() && !frame_done_ && in.pos == 0 && output.pos == before) {
        return {0, false, kDamagedImageText};
      }
    }
    // A full buffer: the end shows on the next call.
    return {output.pos, input_.Exhausted() && frame_done_, {}};
  }

  std::uint64_t FileBytesRead() const override { return input_.BytesRead(); }

 private:
  PackedInput input_;
  ZSTD_DStream* context_;
  bool frame_done_ = false;
};

}  // namespace

std::unique_ptr<ImageReader> MakeZstdReader(PackedInput input) {
  return std::make_unique<ZstdReader>(std::move(input));
}

}  // namespace korvela::media
