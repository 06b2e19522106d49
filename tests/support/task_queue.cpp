#include "support/task_queue.h"

#include <utility>

namespace korvela::test {

std::function<void(TaskQueue::Task)> TaskQueue::Poster() {
  return [this](Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  };
}

bool TaskQueue::RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return condition();
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
  }
  return true;
}

void TaskQueue::RunFor(std::chrono::milliseconds span) {
  RunUntil([] { return false; }, span);
}

void TaskQueue::RunAll() {
  std::unique_lock lock(mutex_);
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace korvela::test
