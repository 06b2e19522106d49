#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "verify/sha256.h"

namespace korvela::media {

// The SHA-256 of a packed image file, taken from the bytes the unpacker
// reads as it reads them, so that what is written and what is hashed are
// the same bytes. Parts the unpacker never asks for (a zip's headers and
// directory) are read here, in file order, through the same descriptor.
// Used from one thread at a time.
class FileDigest {
 public:
  // `fd` stays open while this is used; it is read with pread only.
  explicit FileDigest(int fd) : fd_(fd) {}

  // Bytes of the file at `offset`, as a reader got them.
  void Add(std::uint64_t offset, const unsigned char* data, std::size_t size);
  // The digest of the file up to `end`, reading what nobody read; nothing
  // when the file cannot be read.
  std::optional<std::string> Finish(std::uint64_t end);

 private:
  bool HashGapTo(std::uint64_t offset);

  int fd_;
  std::uint64_t next_ = 0;
  bool failed_ = false;
  verify::Sha256 digest_;
};

}  // namespace korvela::media
