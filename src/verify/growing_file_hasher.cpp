#include "verify/growing_file_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "verify/sha256.h"

namespace korvela::verify {

GrowingFileHasher::~GrowingFileHasher() {
  worker_.request_stop();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool GrowingFileHasher::Open(const std::filesystem::path& path) {
  if (fd_ >= 0) return true;
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return false;
  }
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!StartWorker()) {
    // No thread to follow the writer with: the finished file is hashed
    // from its start instead, once one can be had.
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void GrowingFileHasher::DataAvailable(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (bytes <= available_) return;
    available_ = bytes;
  }
  wake_.notify_all();
}

void GrowingFileHasher::Finish(std::filesystem::path final_path, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    finishing_ = true;
    final_path_ = std::move(final_path);
    done_ = std::move(done);
  }
  wake_.notify_all();
  if (!StartWorker()) {
    FileHashResult result;
    result.error = "The file could not be hashed: the system gives the program no more threads.";
    Deliver(std::move(result));
  }
}

bool GrowingFileHasher::StartWorker() {
  if (worker_.joinable()) return true;
  try {
    worker_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
    return true;
  } catch (...) {
    // std::system_error: the system has no thread to give. The callers
    // run on the writer's thread, in the toolkit's callbacks, where nothing
    // may be thrown.
    return false;
  }
}

void GrowingFileHasher::Deliver(FileHashResult result) {
  Done done;
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    done = std::move(done_);
  }
  if (done) done(std::move(result));
}

void GrowingFileHasher::Run(std::stop_token stop) {
  try {
    if (auto result = Hash(std::move(stop))) Deliver(std::move(*result));
  } catch (const std::exception& error) {
    Fail(error.what());
  } catch (...) {
    Fail("an unknown error");
  }
}

void GrowingFileHasher::Fail(const char* why) noexcept {
  try {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || finishing_; });
      if (stop_) return;
    }
    FileHashResult result;
    result.error = std::string("The file could not be hashed: ") + why;
    Deliver(std::move(result));
  } catch (...) {
    // Not even that could be handed on; the owner hears nothing.
  }
}

std::optional<FileHashResult> GrowingFileHasher::Hash(std::stop_token stop) {
  Sha256 digest;
  std::uint64_t hashed = 0;
  bool read_failed = false;
  // While the writer runs, read up to what it has reported. The file may lag
  // behind the report for a moment; then wait for the next one instead of
  // spinning on the end of the file.
  std::uint64_t waiting_beyond = 0;
  if (fd_ >= 0) {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || finishing_ || (available_ > hashed && available_ > waiting_beyond); });
      if (stop_) return std::nullopt;
      if (finishing_) break;
      const std::uint64_t target = available_;
      lock.unlock();
      const auto got = HashDescriptorRange(fd_, hashed, target, digest, stop);
      lock.lock();
      if (!got) {
        read_failed = true;
        break;
      }
      hashed += *got;
      hashed_.store(hashed);
      if (hashed < target) waiting_beyond = target;
    }
    // Wait for the end when a read failed; the final file is hashed afresh.
    wake_.wait(lock, [&] { return stop_ || finishing_; });
    if (stop_) return std::nullopt;
  } else {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stop_ || finishing_; });
    if (stop_) return std::nullopt;
  }

  FileHashResult result;
  result.hashed_while_growing = hashed;
  std::filesystem::path final_path;
  {
    std::lock_guard lock(mutex_);
    final_path = final_path_;
  }
  struct stat open_file {};
  struct stat finished {};
  const bool same_file = fd_ >= 0 && !read_failed && ::fstat(fd_, &open_file) == 0 &&
                         ::stat(final_path.c_str(), &finished) == 0 && open_file.st_dev == finished.st_dev &&
                         open_file.st_ino == finished.st_ino;
  std::optional<std::uint64_t> rest;
  if (same_file) rest = HashDescriptorRange(fd_, hashed, std::nullopt, digest, stop);
  if (stop.stop_requested()) return std::nullopt;
  if (rest && hashed + *rest == static_cast<std::uint64_t>(finished.st_size)) {
    result.ok = true;
    result.sha256 = digest.FinishHex();
    result.size = hashed + *rest;
  } else {
    // Not the file that was followed, or it changed under the reader: hash
    // the finished file from its first byte.
    result.hashed_while_growing = 0;
    std::string error;
    if (auto whole = Sha256OfFile(final_path, &error, stop)) {
      result.ok = true;
      result.sha256 = *whole;
      std::error_code ignored;
      result.size = std::filesystem::file_size(final_path, ignored);
    } else {
      result.error = "The file could not be read: " + error;
    }
  }
  return result;
}

}  // namespace korvela::verify
