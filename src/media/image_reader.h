#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "media/file_digest.h"

#include "core/unique_fd.h"
#include "media/image_check.h"

namespace korvela::media {

struct ReadResult {
  // Bytes placed in the buffer; fewer than asked only at the image's end.
  std::size_t bytes = 0;
  bool end = false;
  // Set when the file cannot be read or does not unpack, in words for the
  // user; `bytes` is then 0.
  std::string error;
};

// The image as the drive gets it: read from the file and unpacked on the
// fly into the caller's buffer, never into a file of its own.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  // Fills `size` bytes at `out`, fewer only at the end of the image.
  virtual ReadResult Read(unsigned char* out, std::size_t size) = 0;
  // How much of the file has been read: the progress of an image whose
  // unpacked size is not known.
  virtual std::uint64_t FileBytesRead() const = 0;
};

struct ReaderOptions {
  // Threads of the xz decoder (0: one per processor). It uses them only for
  // files compressed in several blocks (xz -T), as xz does.
  unsigned xz_threads = 0;
  // The memory the xz decoder may take: it runs as many threads as their
  // blocks fit in it (three for the usual xz -T0 -6 file, blocks of 24 MiB)
  // and refuses a file that needs more even on one thread. With the write's
  // own buffers (four 4 MiB blocks, 1 MiB of input) a write stays within
  // 160 MiB above idle whatever the packing.
  std::uint64_t xz_memory_limit = 128 * 1024 * 1024;
  // For a packed image (any packing but none), the file's bytes are added
  // here as they are read. Unused for a raw image, whose written bytes are
  // the file's.
  FileDigest* file_digest = nullptr;
};

// A reader for the image that CheckImage described; nothing (and `error`)
// when the file cannot be opened.
std::unique_ptr<ImageReader> OpenImageReader(const std::filesystem::path& path, const ImageInfo& info,
                                             std::string* error, const ReaderOptions& options = {});
// The same for a file already open (the one that was checked): the reader
// owns `fd`.
std::unique_ptr<ImageReader> OpenImageReader(core::UniqueFd fd, const ImageInfo& info, std::string* error,
                                             const ReaderOptions& options = {});

}  // namespace korvela::media
