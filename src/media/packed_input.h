#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "media/file_digest.h"

namespace korvela::media {

// The compressed bytes of an image, a range of its file read in steps of
// 1 MiB for the unpackers.
class PackedInput {
 public:
  PackedInput(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length);

  // Reads the next step when everything read so far has been used. False
  // (with `error`) when the file cannot be read.
  bool Refill(std::string* error);
  // Makes at least `count` bytes available, or all that is left of the
  // range when less is: what was not used moves to the front and the rest
  // of the buffer is read. A header that straddles a step is seen whole.
  bool Fill(std::size_t count, std::string* error);
  const unsigned char* data() const { return buffer_.data() + used_; }
  std::size_t available() const { return filled_ - used_; }
  void Consume(std::size_t count) { used_ += count; }
  // True once the whole range has been read and used.
  bool Exhausted() const { return read_ == length_ && available() == 0; }
  bool AllRead() const { return read_ == length_; }
  std::uint64_t BytesRead() const { return read_; }
  // Every step read from now on is also added to `digest` (none: nothing).
  void HashInto(FileDigest* digest) { digest_ = digest; }
  // The bytes of the range left to read and use.
  std::uint64_t Left() const { return length_ - read_ + available(); }

 private:
  // Reads up to the end of the buffer after what is there.
  bool ReadMore(std::string* error);

  core::UniqueFd fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t read_ = 0;
  std::vector<unsigned char> buffer_;
  std::size_t filled_ = 0;
  std::size_t used_ = 0;
  FileDigest* digest_ = nullptr;
};

// The words for an image that does not unpack.
inline constexpr const char* kDamagedImageText = "The compressed image is damaged or incomplete.";
// The words for an image packed with a dictionary or window larger than the
// memory the write allows itself (a packer's extreme settings, or a hostile
// file): the user can still unpack it with the packer's own tool.
inline constexpr const char* kUnpackMemoryText =
    "The image is packed in a way that needs too much memory to unpack while writing: unpack it first.";
std::string ReadErrorText(int error_number);

}  // namespace korvela::media
