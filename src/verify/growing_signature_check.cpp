#include "verify/growing_signature_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "verify/sha256.h"

namespace korvela::verify {

GrowingSignatureCheck::GrowingSignatureCheck(std::shared_ptr<const KeyFolders> keys, std::string signature,
                                             std::filesystem::path path, Done done)
    : keys_(std::move(keys)), signature_(std::move(signature)), path_(std::move(path)), done_(std::move(done)) {
  try {
    worker_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  } catch (const std::system_error&) {
    // No thread: the file is checked after the download instead.
  }
}

GrowingSignatureCheck::~GrowingSignatureCheck() {
  if (worker_.joinable()) {
    worker_.request_stop();
    wake_.notify_all();
    worker_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void GrowingSignatureCheck::DataAvailable(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (bytes <= available_) return;
    available_ = bytes;
  }
  wake_.notify_all();
}

void GrowingSignatureCheck::Finish(std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    size_ = size;
    available_ = size;
  }
  wake_.notify_all();
}

std::optional<std::size_t> GrowingSignatureCheck::ReadMore(void* buffer, std::size_t length) {
  std::uint64_t until = 0;
  {
    std::unique_lock lock(mutex_);
    // Wakes for more data, for the end, or for the stop.
    if (!wake_.wait(lock, stop_, [this] { return available_ > position_ || (size_ && *size_ <= position_); }))
      return std::nullopt;
    if (size_ && *size_ <= position_) return *size_ == position_ ? std::optional<std::size_t>(0) : std::nullopt;
    until = available_;
  }
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::nullopt;
  }
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, until - position_));
  ssize_t got = 0;
  do {
    got = ::pread(fd_, buffer, wanted, static_cast<off_t>(position_));
  } while (got < 0 && errno == EINTR);
  // The writer said the bytes are there: a file that ends before them has
  // been cut or replaced.
  if (got <= 0) return std::nullopt;
  position_ += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

void GrowingSignatureCheck::Run(std::stop_token stop) {
  stop_ = stop;
  GrowingSignatureResult result;
  try {
    Sha256 read;
    bool failed = false;
    result.signature = CheckDetachedStream(
        keys_->Ring(),
        [&](void* buffer, std::size_t length) -> std::optional<std::size_t> {
          auto got = ReadMore(buffer, length);
          if (!got) {
            failed = true;
            return std::nullopt;
          }
          read.Update(buffer, *got);
          return got;
        },
        signature_);
    if (stop.stop_requested()) return;
    result.complete = !failed;
    result.sha256 = read.FinishHex();
  } catch (const std::exception&) {
    result = GrowingSignatureResult{};
  }
  if (!stop.stop_requested() && done_) done_(std::move(result));
}

}  // namespace korvela::verify
