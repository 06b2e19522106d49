#include "media/packed_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvela::media {

PackedInput::PackedInput(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length)
    : fd_(std::move(fd)), offset_(offset), length_(length), buffer_(1024 * 1024) {
  ::posix_fadvise(fd_.Get(), static_cast<off_t>(offset_), static_cast<off_t>(length_), POSIX_FADV_SEQUENTIAL);
}

bool PackedInput::Refill(std::string* error) {
  if (available() > 0 || read_ == length_) return true;
  filled_ = 0;
  used_ = 0;
  return ReadMore(error);
}

bool PackedInput::Fill(std::size_t count, std::string* error) {
  count = std::min(count, buffer_.size());
  if (available() >= count || read_ == length_) return true;
  std::memmove(buffer_.data(), buffer_.data() + used_, available());
  filled_ = available();
  used_ = 0;
  return ReadMore(error);
}

bool PackedInput::ReadMore(std::string* error) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - filled_, length_ - read_));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n =
        ::pread(fd_.Get(), buffer_.data() + filled_ + got, want - got, static_cast<off_t>(offset_ + read_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ReadErrorText(errno);
      return false;
    }
    if (n == 0) {
      *error = "The image file became shorter while it was being written.";
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  if (digest_) digest_->Add(offset_ + read_, buffer_.data(), got);
  read_ += got;
  filled_ += got;
  return true;
}

std::string ReadErrorText(int error_number) {
  return std::string("The image file cannot be read: ") + std::strerror(error_number) + ".";
}

}  // namespace korvela::media
