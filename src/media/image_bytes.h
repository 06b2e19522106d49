#pragma once

#include <cstddef>
#include <cstdint>

namespace korvela::media {

// Little-endian numbers as disc and archive formats store them.
inline std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t Le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

// Reads exactly `size` bytes at `offset`; false when the file ends first or
// the read fails.
bool ReadExactlyAt(int fd, std::uint64_t offset, void* out, std::size_t size);

}  // namespace korvela::media
