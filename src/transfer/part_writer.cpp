#include "transfer/part_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvela::transfer {
namespace {

PartWriter::Outcome WriteAll(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  PartWriter::Outcome outcome;
  while (outcome.written < size) {
    const ssize_t put =
        ::pwrite(fd, data + outcome.written, size - outcome.written, static_cast<off_t>(offset + outcome.written));
    if (put < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
      break;
    }
    if (put == 0) {
      outcome.error = ENOSPC;
      break;
    }
    outcome.written += static_cast<std::size_t>(put);
  }
  return outcome;
}

}  // namespace

PartWriter::~PartWriter() {
  // Whatever is in flight ends first: the caller's buffers and descriptor
  // go right after this.
  while (pending_ > 0) WaitOldest();
  if (thread_.joinable()) {
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
  }
}

void PartWriter::Start(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: the write is made here, as it was before
      // there was one, rather than lost.
      std::lock_guard lock(mutex_);
      if (pending_ == 0) failed_ = false;
      ++pending_;
      const Outcome outcome = failed_ ? Outcome{} : WriteAll(fd, data, size, offset);
      if (outcome.error != 0) failed_ = true;
      done_.push_back(outcome);
      return;
    }
  }
  std::lock_guard lock(mutex_);
  // Every outcome was taken: a failure before is behind us.
  if (pending_ == 0) failed_ = false;
  ++pending_;
  queued_.push_back(Job{fd, data, size, offset});
  changed_.notify_all();
}

PartWriter::Outcome PartWriter::WaitOldest() {
  if (pending_ == 0) return {};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !done_.empty(); });
  const Outcome outcome = done_.front();
  done_.pop_front();
  --pending_;
  return outcome;
}

void PartWriter::Run(std::stop_token stop) {
  // Named so that a profile tells the writes from the network's thread.
  pthread_setname_np(pthread_self(), "korvela-writes");
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [&] { return !queued_.empty(); });
    if (queued_.empty()) return;  // stopped with nothing to write
    const Job job = queued_.front();
    queued_.pop_front();
    const bool skip = failed_;
    lock.unlock();
    const Outcome outcome = skip ? Outcome{} : WriteAll(job.fd, job.data, job.size, job.offset);
    lock.lock();
    if (outcome.error != 0) failed_ = true;
    done_.push_back(outcome);
    changed_.notify_all();
  }
}

}  // namespace korvela::transfer
