#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvela::media {

// The one file inside a zip archive that holds the image: where its data
// starts and how it is packed. Only the archive's directory is read; no
// name from it is ever used as a path.
struct ZipMember {
  // 0: stored, 8: deflated (the only two the writer unpacks).
  int method = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  // The CRC-32 the directory gives, checked once the member is unpacked.
  std::uint32_t crc32 = 0;
};

struct ZipMemberResult {
  std::optional<ZipMember> member;
  // Why there is none, in words for the user.
  std::string error;
};

// Reads the central directory (ZIP64 too) of the archive open on `fd`, of
// `file_size` bytes, and finds its one file. Archives with several files, an
// encrypted file or another packing method are refused.
ZipMemberResult FindZipMember(int fd, std::uint64_t file_size);

}  // namespace korvela::media
