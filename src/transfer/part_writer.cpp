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
  // Whatever is in flight ends first: the caller's buffer and descriptor go
  // right after this.
  Wait();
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
      job_ = Job{fd, data, size, offset};
      outcome_ = WriteAll(fd, data, size, offset);
      return;
    }
  }
  std::lock_guard lock(mutex_);
  job_ = Job{fd, data, size, offset};
  outcome_.reset();
  queued_ = true;
  changed_.notify_all();
}

PartWriter::Outcome PartWriter::Wait() {
  if (!job_) return {};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return outcome_.has_value(); });
  const Outcome outcome = *outcome_;
  outcome_.reset();
  job_.reset();
  return outcome;
}

void PartWriter::Run(std::stop_token stop) {
  // Named so that a profile tells the writes from the network's thread.
  pthread_setname_np(pthread_self(), "korvela-writes");
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [&] { return queued_; });
    if (!queued_) return;  // stopped with nothing to write
    queued_ = false;
    const Job job = *job_;
    lock.unlock();
    const Outcome outcome = WriteAll(job.fd, job.data, job.size, job.offset);
    lock.lock();
    outcome_ = outcome;
    changed_.notify_all();
  }
}

}  // namespace korvela::transfer
