#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace korvela::test {

// Stands in for the GUI thread's main loop: workers queue tasks through
// Poster(), the test's thread runs them.
class TaskQueue {
 public:
  using Task = std::function<void()>;

  std::function<void(Task)> Poster();
  // Runs queued tasks until the condition holds (checked between tasks);
  // false when it still does not hold after `limit`.
  bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Runs what is queued now, and what those tasks queue, for a while.
  void RunFor(std::chrono::milliseconds span);
  // Runs what is queued, and what those tasks queue, until nothing is left.
  void RunAll();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
};

}  // namespace korvela::test
