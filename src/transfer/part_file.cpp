#include "transfer/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace korvela::transfer {

PartFile::PartFile() : buffer_(new char[kBufferBytes]) {
  for (std::size_t n = 1; n < kBuffers; ++n) free_.emplace_back(new char[kBufferBytes]);
}

bool PartFile::Attach(core::UniqueFd fd, std::uint64_t length, std::uint64_t keep) {
  Discard();
  fd_ = std::move(fd);
  used_ = 0;
  flushed_ = length;
  data_end_ = std::max(length, keep);
  reserved_to_ = data_end_;
  error_ = 0;
  // Also when the length is right: a truncation to the file's own length
  // frees what an earlier run reserved behind its end.
  if (ftruncate(fd_.Get(), static_cast<off_t>(data_end_)) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

void PartFile::Close() {
  Discard();
  fd_.Reset();
  used_ = 0;
}

bool PartFile::WriteOut(const char* data, std::size_t size) { return WriteOutAt(flushed_, data, size, true); }

bool PartFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
  if (!fd_) {
    error_ = EBADF;
    return false;
  }
  // Bytes at flushed_ while writes are in flight are theirs: another
  // connection's range never starts there, so only then does it append.
  return WriteOutAt(offset, data, size, offset == flushed_ && writing_ == 0);
}

bool PartFile::SkipTo(std::uint64_t offset) {
  if (!Flush()) return false;
  flushed_ = std::max(flushed_, offset);
  data_end_ = std::max(data_end_, flushed_);
  reserved_to_ = std::max(reserved_to_, flushed_);
  return true;
}

bool PartFile::RewindTo(std::uint64_t offset) {
  if (!Flush()) return false;
  flushed_ = std::min(flushed_, offset);
  return true;
}

// Writes at `offset`; when that is the end of the appended data, that end
// moves on with it.
bool PartFile::WriteOutAt(std::uint64_t offset, const char* data, std::size_t size, bool appending) {
  while (size > 0) {
    const ssize_t put = ::pwrite(fd_.Get(), data, size, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (put == 0) {
      error_ = ENOSPC;
      return false;
    }
    if (written_) written_(offset, data, static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
    if (appending) flushed_ = offset;
    data_end_ = std::max(data_end_, offset);
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool PartFile::Append(const char* data, std::size_t size) {
  // A piece that does not fit fills the buffer, which goes to the writer,
  // and its rest starts the other one: every write is a whole buffer.
  while (size > 0) {
    const std::size_t taken = std::min(size, kBufferBytes - used_);
    std::memcpy(buffer_.get() + used_, data, taken);
    used_ += taken;
    data += taken;
    size -= taken;
    if (used_ == kBufferBytes && !Submit()) return false;
  }
  return true;
}

bool PartFile::Submit() {
  // What a failed write left goes out before anything after it.
  if (!left_.empty() && !Collect()) return false;
  if (free_.empty() && !CollectOldest()) {
    // The writes after a failed one were not made: they wait with it.
    while (!in_flight_.empty()) CollectOldest();
    return false;
  }
  const std::uint64_t offset = flushed_ + writing_;
  Span span{std::move(buffer_), used_};
  buffer_ = std::move(free_.back());
  free_.pop_back();
  writing_ += span.size;
  used_ = 0;
  writer_.Start(fd_.Get(), span.bytes.get(), span.size, offset);
  in_flight_.push_back(std::move(span));
  return true;
}

bool PartFile::CollectOldest() {
  if (in_flight_.empty()) return true;
  const auto outcome = writer_.WaitOldest();
  Span span = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (outcome.written > 0) {
    const std::uint64_t offset = flushed_;
    flushed_ += outcome.written;
    writing_ -= outcome.written;
    data_end_ = std::max(data_end_, flushed_);
    if (written_) written_(offset, span.bytes.get(), outcome.written);
  }
  if (outcome.written == span.size) {
    free_.push_back(std::move(span.bytes));
    return true;
  }
  // Not all of it went out (a failure, or a write not made after one): the
  // rest stays at the front, to be written first.
  std::memmove(span.bytes.get(), span.bytes.get() + outcome.written, span.size - outcome.written);
  span.size -= outcome.written;
  left_.push_back(std::move(span));
  if (outcome.error != 0) error_ = outcome.error;
  return false;
}

bool PartFile::Collect() {
  bool ok = true;
  while (!in_flight_.empty()) ok = CollectOldest() && ok;
  if (!ok) return false;
  while (!left_.empty()) {
    Span& span = left_.front();
    const std::uint64_t before = flushed_;
    writing_ -= span.size;
    const bool wrote = WriteOut(span.bytes.get(), span.size);
    const auto written = static_cast<std::size_t>(flushed_ - before);
    if (written < span.size) std::memmove(span.bytes.get(), span.bytes.get() + written, span.size - written);
    span.size -= written;
    writing_ += span.size;
    if (!wrote) return false;
    free_.push_back(std::move(span.bytes));
    left_.pop_front();
  }
  return true;
}

void PartFile::Discard() {
  while (!in_flight_.empty()) {
    writer_.WaitOldest();
    free_.push_back(std::move(in_flight_.front().bytes));
    in_flight_.pop_front();
  }
  for (auto& span : left_) free_.push_back(std::move(span.bytes));
  left_.clear();
  writing_ = 0;
}

bool PartFile::Flush() {
  if (!Collect()) return false;
  if (used_ == 0) return true;
  const std::uint64_t before = flushed_;
  const bool ok = WriteOut(buffer_.get(), used_);
  const auto written = static_cast<std::size_t>(flushed_ - before);
  // What did not fit stays at the front of the buffer, so that nothing is
  // written out of order if the write succeeds later.
  if (written > 0 && written < used_) std::memmove(buffer_.get(), buffer_.get() + written, used_ - written);
  used_ -= written;
  return ok;
}

bool PartFile::Sync() { return Flush() && SyncWritten(); }

bool PartFile::SyncWritten() {
  if (const int error = SyncData(fd_.Get()); error != 0) {
    error_ = error;
    return false;
  }
  return true;
}

namespace {

std::mutex& SyncHookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& SyncHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void BeforePartSync(std::function<void()> hook) {
  std::lock_guard lock(SyncHookMutex());
  SyncHook() = std::move(hook);
}

int SyncData(int fd) {
  std::function<void()> hook;
  {
    std::lock_guard lock(SyncHookMutex());
    hook = SyncHook();
  }
  if (hook) hook();
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

void StartWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
  // Where the file system cannot, the sync that follows does it all.
  [[maybe_unused]] const int result =
      sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool PartFile::Truncate() {
  Discard();
  used_ = 0;
  flushed_ = 0;
  data_end_ = 0;
  reserved_to_ = 0;
  if (ftruncate(fd_.Get(), 0) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

int PartFile::ReserveAhead(std::uint64_t total, std::uint64_t step) {
  if (!fd_ || step == 0) return 0;
  const std::uint64_t length = Length();
  const std::uint64_t wanted = std::min(total, length + step);
  if (reserved_to_ >= std::min(total, length + step / 2)) return 0;
  const std::uint64_t from = std::max(reserved_to_, flushed_);
  if (wanted <= from) return 0;
  if (const int error = ReserveSpace(fd_.Get(), from, wanted - from); error != 0) return error;
  reserved_to_ = wanted;
  return 0;
}

bool PartFile::ReleaseReservation() {
  if (!fd_) return false;
  // Not while a write is in flight: the truncation would cut it.
  Collect();
  reserved_to_ = std::max(flushed_, data_end_);
  // The file keeps its length (what was written); only the blocks that
  // fallocate reserved behind it are freed.
  if (ftruncate(fd_.Get(), static_cast<off_t>(reserved_to_)) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

std::optional<std::uint64_t> FreeBytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

int ReserveSpace(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return 0;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return 0;
  const int error = errno;
  return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ? 0 : error;
}

void GiveBackReservation(const downloads::InFlightFolder& folder, const std::string& part_name) {
  downloads::FileIdentity identity;
  std::string error;
  const auto fd = folder.OpenExisting(part_name, identity, error);
  struct stat info {};
  if (!fd || !downloads::LockOwnership(fd.Get()) || fstat(fd.Get(), &info) != 0) return;
  // A truncation to the file's own length frees the blocks behind it; when
  // it fails, they stay reserved as they were.
  [[maybe_unused]] const int result = ftruncate(fd.Get(), info.st_size);
}

}  // namespace korvela::transfer
