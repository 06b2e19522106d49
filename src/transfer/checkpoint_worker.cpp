#include "transfer/checkpoint_worker.h"

#include <pthread.h>

#include <system_error>

namespace korvela::transfer {

CheckpointWorker::~CheckpointWorker() {
  if (!thread_.joinable()) return;
  Drain();
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

bool CheckpointWorker::Busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

bool CheckpointWorker::Start(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { Work(stop); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  job_ = std::move(job);
  busy_ = true;
  changed_.notify_all();
  return true;
}

void CheckpointWorker::Drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
}

void CheckpointWorker::Work(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "korvela-syncs");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop.stop_requested() || job_; });
    if (!job_) return;
    auto job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace korvela::transfer
