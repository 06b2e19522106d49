#pragma once

#include <cstdint>
#include <optional>

namespace korvela::media {

// The unpacked size of an xz file, from its index at the end (several
// concatenated streams too). Nothing when the file is damaged.
std::optional<std::uint64_t> XzUnpackedSize(int fd, std::uint64_t file_size);

// The unpacked size of a zstd file: the sum of its frames' declared content
// sizes, found by walking the frame and block headers (a few bytes each).
// Nothing when a frame does not declare its size or the file is damaged.
std::optional<std::uint64_t> ZstdUnpackedSize(int fd, std::uint64_t file_size);

}  // namespace korvela::media
