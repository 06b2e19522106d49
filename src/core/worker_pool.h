#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/outcome.h"

namespace korvela::core {

// Background work: a few named threads (std::jthread) that take tasks in the
// order they came. Each task gets the stop token of its thread and returns
// an outcome; one that throws counts as a failure with the exception's text,
// so nothing thrown on a worker ever ends the program. Submit never throws
// either: when no thread can be started it says so in its outcome, which
// makes it safe to call from a GLib callback.
//
// A result meant for the GUI thread goes there through a core::GuiPoster
// called from `done`, guarded by a core::ReceiverGuard.
class WorkerPool {
 public:
  using Task = std::function<Outcome(std::stop_token stop)>;
  // Runs on the worker right after its task, with the task's outcome.
  using Done = std::function<void(const Outcome& outcome)>;
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  // `name` names the threads (as `top` and `gdb` show them; 15 bytes kept).
  // At most `max_threads` run at once, started when work comes; at most
  // `max_waiting` tasks wait for one.
  WorkerPool(std::string name, std::size_t max_threads, std::size_t max_waiting = kNoLimit);
  // Asks every running task to stop, drops those that have not started
  // (their `done` is not called) and waits for the threads; so never from a
  // task or a `done` of its own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. A failure when the pool is stopping, too many tasks wait,
  // or no thread runs and none could be started; the task is then dropped.
  Outcome Submit(Task task, Done done = {});

  // Tasks queued or running.
  std::size_t Pending() const;

 private:
  struct Job {
    Task task;
    Done done;
  };
  void Work(std::stop_token stop);
  static Outcome RunCaught(Job& job, std::stop_token stop);

  const std::string name_;
  const std::size_t max_threads_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> waiting_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // Last: the threads go first, while what they use is still there.
  std::list<std::jthread> threads_;
};

}  // namespace korvela::core
