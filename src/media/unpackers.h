#pragma once

#include <cstdint>
#include <memory>

#include "media/image_reader.h"
#include "media/packed_input.h"

namespace korvela::media {

// One reader for each packing; OpenImageReader picks among them.
std::unique_ptr<ImageReader> MakeXzReader(PackedInput input, const ReaderOptions& options);
std::unique_ptr<ImageReader> MakeGzipReader(PackedInput input);
std::unique_ptr<ImageReader> MakeZstdReader(PackedInput input);
std::unique_ptr<ImageReader> MakeBzip2Reader(PackedInput input);
// A zip member packed with deflate, checked against its size and CRC-32.
std::unique_ptr<ImageReader> MakeDeflateReader(PackedInput input, std::uint64_t size, std::uint32_t crc32);

}  // namespace korvela::media
