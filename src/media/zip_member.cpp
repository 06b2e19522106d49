#include "media/zip_member.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include "media/image_bytes.h"

namespace korvela::media {
namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64EndLocator = 0x07064b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
// The directory of an archive that holds one image is small; a larger one
// holds many files and is refused without reading it all.
constexpr std::uint64_t kMaxDirectory = 16 * 1024 * 1024;

ZipMemberResult Refused(std::string why) { return {std::nullopt, std::move(why)}; }

}  // namespace

ZipMemberResult FindZipMember(int fd, std::uint64_t file_size) {
  const std::string damaged = "The zip file is damaged: its list of contents cannot be read.";
  if (file_size < 22) return Refused(damaged);
  // The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_size);
  if (!ReadExactlyAt(fd, file_size - tail_size, tail.data(), tail.size())) return Refused(damaged);
  std::optional<std::size_t> end_at;
  for (std::size_t at = tail.size() - 22 + 1; at-- > 0;) {
    if (Le32(&tail[at]) == kEndOfDirectory) {
      end_at = at;
      break;
    }
  }
  if (!end_at) return Refused(damaged);
  const unsigned char* end = &tail[*end_at];
  std::uint64_t entries = Le16(end + 10);
  std::uint64_t directory_size = Le32(end + 12);
  std::uint64_t directory_offset = Le32(end + 16);
  const std::uint64_t end_offset = file_size - tail_size + *end_at;
  if (end_offset >= 20 && (entries == 0xffff || directory_size == 0xffffffff || directory_offset == 0xffffffff)) {
    unsigned char locator[20];
    if (ReadExactlyAt(fd, end_offset - 20, locator, sizeof locator) && Le32(locator) == kZip64EndLocator) {
      unsigned char end64[56];
      if (!ReadExactlyAt(fd, Le64(locator + 8), end64, sizeof end64) || Le32(end64) != kZip64End)
        return Refused(damaged);
      entries = Le64(end64 + 32);
      directory_size = Le64(end64 + 40);
      directory_offset = Le64(end64 + 48);
    }
  }
  if (directory_size > kMaxDirectory || entries > 4096) {
    return Refused("This zip file holds many files: unpack it and choose the image itself.");
  }
  if (directory_offset + directory_size > file_size) return Refused(damaged);
  std::vector<unsigned char> directory(directory_size);
  if (!ReadExactlyAt(fd, directory_offset, directory.data(), directory.size())) return Refused(damaged);

  std::optional<ZipMember> found;
  std::uint16_t found_flags = 0;
  std::uint64_t local_offset = 0;
  std::size_t at = 0;
  for (std::uint64_t entry = 0; entry < entries; ++entry) {
    if (at + 46 > directory.size() || Le32(&directory[at]) != kDirectoryEntry) return Refused(damaged);
    const unsigned char* record = &directory[at];
    const std::uint16_t flags = Le16(record + 8);
    const int method = Le16(record + 10);
    const std::uint32_t crc = Le32(record + 16);
    std::uint64_t compressed = Le32(record + 20);
    std::uint64_t size = Le32(record + 24);
    const std::size_t name_length = Le16(record + 28);
    const std::size_t extra_length = Le16(record + 30);
    const std::size_t comment_length = Le16(record + 32);
    std::uint64_t offset = Le32(record + 42);
    if (at + 46 + name_length + extra_length + comment_length > directory.size()) return Refused(damaged);
    const std::string name(reinterpret_cast<const char*>(record + 46), name_length);
    // ZIP64 sizes and offset, in this order, for those fields that are full.
    const unsigned char* extra = record + 46 + name_length;
    for (std::size_t e = 0; e + 4 <= extra_length;) {
      const std::uint16_t id = Le16(extra + e);
      const std::uint16_t length = Le16(extra + e + 2);
      if (e + 4 + length > extra_length) break;
      if (id == 0x0001) {
        const unsigned char* field = extra + e + 4;
        std::size_t used = 0;
        auto take = [&](std::uint64_t& value) {
          if (value == 0xffffffff && used + 8 <= length) {
            value = Le64(field + used);
            used += 8;
          }
        };
        take(size);
        take(compressed);
        take(offset);
      }
      e += 4 + length;
    }
    at += 46 + name_length + extra_length + comment_length;
    // Folders and the resource forks macOS adds are not the image.
    if (name.empty() || name.back() == '/' || name.starts_with("__MACOSX/")) continue;
    if (found) return Refused("This zip file holds several files: unpack it and choose the image itself.");
    found = ZipMember{method, 0, compressed, size, crc};
    found_flags = flags;
    local_offset = offset;
  }
  if (!found) return Refused("This zip file holds no image.");
  if (found_flags & 0x0001) return Refused("The image in this zip file is encrypted: unpack it first.");
  if (found->method != 0 && found->method != 8) {
    return Refused("The image in this zip file is packed in a way this program cannot unpack: unpack it first.");
  }
  unsigned char local[30];
  if (!ReadExactlyAt(fd, local_offset, local, sizeof local) || Le32(local) != kLocalHeader) return Refused(damaged);
  found->data_offset = local_offset + 30 + Le16(local + 26) + Le16(local + 28);
  if (found->data_offset + found->compressed_size > file_size) return Refused(damaged);
  if (found->method == 0 && found->compressed_size != found->size) return Refused(damaged);
  return {found, {}};
}

}  // namespace korvela::media
