#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvela::verify {

// A few worker threads that run the checksum lookups one after another.
// Every download starts one lookup of up to a few dozen fetches; a page that
// starts many downloads must not start as many threads and connections.
// Tasks wait in order of submission. The workers start with the first
// tasks. Going away drops the tasks that have not started and waits for the
// running ones, which must watch a stop flag of their own to end soon.
//
// A task reports its own failures; one that throws all the same ends only
// itself, never the program, and the worker goes on with the next.
class LookupPool {
 public:
  static constexpr std::size_t kDefaultWorkers = 2;

  explicit LookupPool(std::size_t workers = kDefaultWorkers) : wanted_(workers) {}
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // False when the task will not run: the pool is going away, or no worker
  // thread could be started (the system is out of threads or memory). The
  // caller then concludes without it.
  [[nodiscard]] bool Submit(std::function<void()> task);

 private:
  void Work();

  std::size_t wanted_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace korvela::verify
