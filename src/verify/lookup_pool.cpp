#include "verify/lookup_pool.h"

#include <system_error>

namespace korvela::verify {

LookupPool::~LookupPool() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    tasks_.clear();
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& worker : workers) worker.join();
}

bool LookupPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    // One more worker while fewer run than wanted; one that cannot start
    // now is tried again with the next task.
    if (workers_.size() < wanted_) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (...) {
        // std::system_error from the thread, or no room to keep it.
      }
    }
    if (workers_.empty()) return false;
    try {
      tasks_.push_back(std::move(task));
    } catch (...) {
      return false;
    }
  }
  wake_.notify_one();
  return true;
}

void LookupPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (closing_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The task could not even say that it failed; its caller hears
      // nothing from it, and the other tasks still run.
    }
  }
}

}  // namespace korvela::verify
