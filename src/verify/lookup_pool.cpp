#include "verify/lookup_pool.h"

#include <system_error>

namespace korvela::verify {

LookupPool::LookupPool(std::size_t workers) : wanted_(workers) { StartWorkers(); }

void LookupPool::StartWorkers() {
  try {
    while (workers_.size() < wanted_) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // The next task tries again.
  }
}

LookupPool::~LookupPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool LookupPool::Submit(std::function<void()> task) {
  // Only the thread that owns the pool submits, so workers_ is its alone.
  StartWorkers();
  if (workers_.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return true;
    tasks_.push_back(std::move(task));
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
    task();
  }
}

}  // namespace korvela::verify
