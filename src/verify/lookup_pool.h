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
// Tasks wait in order of submission. Going away drops the tasks that have
// not started and waits for the running ones, which must watch a stop flag
// of their own to end soon.
class LookupPool {
 public:
  static constexpr std::size_t kDefaultWorkers = 2;

  explicit LookupPool(std::size_t workers = kDefaultWorkers);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // False, and the task dropped, when no worker runs and none can be started
  // (the process has no thread to give): the caller says so in its verdict.
  [[nodiscard]] bool Submit(std::function<void()> task);

 private:
  void Work();
  // Starts workers up to the number asked for, as far as the system allows.
  void StartWorkers();

  std::size_t wanted_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace korvela::verify
