#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "media/file_digest.h"
#include "media/image_reader.h"

namespace korvela::media {

// One read of an image, and one unpacking, for several drives written at
// once: each drive's writer reads through a reader of its own that copies
// from a few shared blocks, and a block is read again only once every
// writer still in the group has taken it, so the group moves at the pace of
// its slowest drive and its memory stays bounded. A writer that fails or is
// cancelled leaves, and is no longer waited for. Thread-safe: the writers
// run on their workers.
class SharedImageRead {
 public:
  // For `writers` drives, in `blocks` blocks of `block_size` bytes.
  SharedImageRead(std::size_t writers, std::size_t block_size = 4 * 1024 * 1024, std::size_t blocks = 4);
  ~SharedImageRead();
  SharedImageRead(const SharedImageRead&) = delete;
  SharedImageRead& operator=(const SharedImageRead&) = delete;

  // The reader of writer `index`. The first writer to ask opens the image
  // from its checked descriptor (duplicated: the group keeps its own) with
  // `options`; the others share it. `digest_wanted`: the packed file's
  // SHA-256 is taken as the unpacker reads it (FinishFileDigest). Null,
  // with `error`, when the image cannot be opened.
  std::unique_ptr<ImageReader> Join(std::size_t index, int image_fd, const ImageInfo& info,
                                    const ReaderOptions& options, bool digest_wanted, std::string* error);
  // Writer `index` is out: failed, cancelled, or never started.
  void Leave(std::size_t index);
  // The packed file's digest, taken once for the whole group (every writer
  // that finishes asks); empty when it was not taken or cannot be read.
  std::optional<std::string> FinishFileDigest(std::uint64_t file_size);

  // Reads done on the image itself, for the bench: what one read costs.
  std::uint64_t BlocksRead() const;

 private:
  class Writer;
  struct Slot {
    std::vector<unsigned char> data;
    std::size_t length = 0;
    bool end = false;
    std::string error;
  };
  // Copies what writer `index` reads next; blocks until it is there.
  ReadResult ReadFor(std::size_t index, unsigned char* out, std::size_t size);
  std::uint64_t FileBytesRead() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t block_size_;
  std::vector<Slot> slots_;
  // Per writer: the next byte it takes, and whether it is still in.
  std::vector<std::uint64_t> positions_;
  std::vector<bool> in_;
  // Blocks read so far; one is being read.
  std::uint64_t produced_ = 0;
  // Known once the last block has been read.
  std::optional<std::uint64_t> image_size_;
  bool producing_ = false;
  bool opened_ = false;
  std::string open_error_;
  std::unique_ptr<ImageReader> reader_;
  core::UniqueFd digest_fd_;
  std::unique_ptr<FileDigest> digest_;
  bool digest_finished_ = false;
  std::optional<std::string> digest_result_;
  std::uint64_t file_bytes_ = 0;
};

}  // namespace korvela::media
