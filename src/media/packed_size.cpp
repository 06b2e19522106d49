#include "media/packed_size.h"

#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <vector>
#include "media/image_bytes.h"

namespace korvela::media {
namespace {}  // namespace

std::optional<std::uint64_t> XzUnpackedSize(int fd, std::uint64_t file_size) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  // The index of an image is a few kB; the limit only stops a hostile file.
  if (lzma_file_info_decoder(&stream, &index, 64 * 1024 * 1024, file_size) != LZMA_OK) return std::nullopt;
  std::vector<std::uint8_t> input(64 * 1024);
  std::uint64_t position = 0;
  std::optional<std::uint64_t> size;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (stream.avail_in == 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), file_size - position));
      if (want == 0 || !ReadExactlyAt(fd, position, input.data(), want)) break;
      stream.next_in = input.data();
      stream.avail_in = want;
      position += want;
    }
    const lzma_ret result = lzma_code(&stream, LZMA_RUN);
    if (result == LZMA_SEEK_NEEDED) {
      position = stream.seek_pos;
      stream.avail_in = 0;
      continue;
    }
    if (result == LZMA_STREAM_END) {
      size = lzma_index_uncompressed_size(index);
      break;
    }
    if (result != LZMA_OK) break;
  }
  lzma_end(&stream);
  if (index != nullptr) lzma_index_end(index, nullptr);
  return size;
}

std::optional<std::uint64_t> ZstdUnpackedSize(int fd, std::uint64_t file_size) {
  std::uint64_t total = 0;
  std::uint64_t at = 0;
  while (at < file_size) {
    // The longest frame header zstd writes.
    std::array<unsigned char, 18> header{};
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(header.size(), file_size - at));
    if (have < 8 || !ReadExactlyAt(fd, at, header.data(), have)) return std::nullopt;
    const std::uint32_t magic = Le32(header.data());
    if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      at += 8 + static_cast<std::uint64_t>(Le32(header.data() + 4));
      continue;
    }
    if (magic != ZSTD_MAGICNUMBER) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(header.data(), have);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    total += content;
    // The frame header's length, from its descriptor byte.
    const unsigned descriptor = header[4];
    const unsigned content_field = descriptor >> 6;
    const bool single_segment = (descriptor & 0x20) != 0;
    const bool checksum = (descriptor & 0x04) != 0;
    static constexpr unsigned kDictionaryField[] = {0, 1, 2, 4};
    static constexpr unsigned kContentField[] = {0, 2, 4, 8};
    at += 5 + (single_segment ? 0 : 1) + kDictionaryField[descriptor & 3] +
          (content_field == 0 ? (single_segment ? 1 : 0) : kContentField[content_field]);
    // Then the blocks, each with a header of three bytes.
    for (bool last = false; !last;) {
      unsigned char block[3];
      if (at + 3 > file_size || !ReadExactlyAt(fd, at, block, 3)) return std::nullopt;
      const std::uint32_t value = static_cast<std::uint32_t>(block[0] | block[1] << 8 | block[2] << 16);
      last = (value & 1) != 0;
      const unsigned type = (value >> 1) & 3;
      if (type == 3) return std::nullopt;
      // An RLE block stores its one byte, whatever size it stands for.
      at += 3 + (type == 1 ? 1 : value >> 3);
    }
    if (checksum) at += 4;
  }
  if (at != file_size) return std::nullopt;
  return total;
}

}  // namespace korvela::media
