#include "media/image_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "core/unique_fd.h"
#include "media/unpackers.h"
#include "media/zip_member.h"

namespace korvela::media {
namespace {

// A range of the file as it is: a raw image, or a zip member that is
// stored. Read straight into the caller's buffer. A stored member carries
// the CRC-32 of its bytes, which is the only sign that they are the ones
// that were packed: it is checked before the last bytes are handed on.
class RawReader : public ImageReader {
 public:
  RawReader(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length,
            std::optional<std::uint32_t> crc32 = std::nullopt)
      : fd_(std::move(fd)), offset_(offset), length_(length), crc32_(crc32) {
    ::posix_fadvise(fd_.Get(), static_cast<off_t>(offset_), static_cast<off_t>(length_), POSIX_FADV_SEQUENTIAL);
  }

  ReadResult Read(unsigned char* out, std::size_t size) override {
    ReadResult result;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - read_));
    while (result.bytes < want) {
      const ssize_t n = ::pread(fd_.Get(), out + result.bytes, want - result.bytes,
                                static_cast<off_t>(offset_ + read_ + result.bytes));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, false, ReadErrorText(errno)};
      if (n == 0) return {0, false, "The image file became shorter while it was being written."};
      result.bytes += static_cast<std::size_t>(n);
    }
    read_ += result.bytes;
    result.end = read_ == length_;
    if (crc32_) {
      crc_seen_ = static_cast<std::uint32_t>(crc32_z(crc_seen_, out, result.bytes));
      if (result.end && crc_seen_ != *crc32_) return {0, false, kDamagedImageText};
    }
    return result;
  }

  std::uint64_t FileBytesRead() const override { return offset_ + read_; }

 private:
  core::UniqueFd fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t read_ = 0;
  std::optional<std::uint32_t> crc32_;
  std::uint32_t crc_seen_ = 0;
};

}  // namespace

std::unique_ptr<ImageReader> OpenImageReader(const std::filesystem::path& path, const ImageInfo& info,
                                             std::string* error, const ReaderOptions& options) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = ReadErrorText(errno);
    return nullptr;
  }
  switch (info.compression) {
    case Compression::None:
      return std::make_unique<RawReader>(std::move(fd), 0, info.file_size);
    case Compression::Xz:
      return MakeXzReader(PackedInput(std::move(fd), 0, info.file_size), options);
    case Compression::Gzip:
      return MakeGzipReader(PackedInput(std::move(fd), 0, info.file_size));
    case Compression::Zstd:
      return MakeZstdReader(PackedInput(std::move(fd), 0, info.file_size));
    case Compression::Bzip2:
      return MakeBzip2Reader(PackedInput(std::move(fd), 0, info.file_size));
    case Compression::Zip: {
      const ZipMemberResult found = FindZipMember(fd.Get(), info.file_size);
      if (!found.member) {
        *error = found.error;
        return nullptr;
      }
      const ZipMember& member = *found.member;
      if (member.method == 0) {
        return std::make_unique<RawReader>(std::move(fd), member.data_offset, member.size, member.crc32);
      }
      return MakeDeflateReader(PackedInput(std::move(fd), member.data_offset, member.compressed_size), member.size,
                               member.crc32);
    }
  }
  *error = "The image is packed in a way this program cannot unpack.";
  return nullptr;
}

}  // namespace korvela::media
