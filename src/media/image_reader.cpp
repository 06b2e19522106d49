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
  RawReader(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length, FileDigest* digest = nullptr,
            std::optional<std::uint32_t> crc32 = std::nullopt)
      : fd_(std::move(fd)), offset_(offset), length_(length), digest_(digest), crc32_(crc32) {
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
    if (digest_) digest_->Add(offset_ + read_, out, result.bytes);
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
  FileDigest* digest_;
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
  return OpenImageReader(std::move(fd), info, error, options);
}

std::unique_ptr<ImageReader> OpenImageReader(core::UniqueFd fd, const ImageInfo& info, std::string* error,
                                             const ReaderOptions& options) {
  // The packed bytes are hashed as the unpacker reads them.
  auto input = [&](std::uint64_t offset, std::uint64_t length) {
    PackedInput packed(std::move(fd), offset, length);
    packed.HashInto(options.file_digest);
    return packed;
  };
  switch (info.compression) {
    case Compression::None:
      return std::make_unique<RawReader>(std::move(fd), 0, info.file_size);
    case Compression::Xz:
      return MakeXzReader(input(0, info.file_size), options);
    case Compression::Gzip:
      return MakeGzipReader(input(0, info.file_size));
    case Compression::Zstd:
      return MakeZstdReader(input(0, info.file_size));
    case Compression::Bzip2:
      return MakeBzip2Reader(input(0, info.file_size));
    case Compression::Zip: {
      const ZipMemberResult found = FindZipMember(fd.Get(), info.file_size);
      if (!found.member) {
        *error = found.error;
        return nullptr;
      }
      const ZipMember& member = *found.member;
      if (member.method == 0) {
        return std::make_unique<RawReader>(std::move(fd), member.data_offset, member.size, options.file_digest,
                                           member.crc32);
      }
      return MakeDeflateReader(input(member.data_offset, member.compressed_size), member.size, member.crc32);
    }
  }
  *error = "The image is packed in a way this program cannot unpack.";
  return nullptr;
}

}  // namespace korvela::media
