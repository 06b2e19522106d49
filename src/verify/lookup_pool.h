#pragma once

#include <cstddef>
#include <functional>

#include "core/worker_pool.h"

namespace korvela::verify {

// A few worker threads that run the checksum lookups one after another: a
// core::WorkerPool of its own, so that many downloads started by one page
// neither start as many threads and connections nor wait behind other
// background work. Every download starts one lookup of up to a few dozen
// fetches. Tasks wait in order of submission; the workers start with the
// first tasks. Going away drops the tasks that have not started and waits
// for the running ones, which must watch a stop token of their own to end
// soon.
//
// A task reports its own failures; one that throws all the same ends only
// itself, never the program, and the worker goes on with the next.
class LookupPool {
 public:
  static constexpr std::size_t kDefaultWorkers = 2;

  explicit LookupPool(std::size_t workers = kDefaultWorkers) : pool_("lookup", workers) {}

  // False when the task will not run: the pool is going away, or no worker
  // thread could be started (the system is out of threads or memory). The
  // caller then concludes without it.
  [[nodiscard]] bool Submit(std::function<void()> task);

 private:
  core::WorkerPool pool_;
};

}  // namespace korvela::verify
