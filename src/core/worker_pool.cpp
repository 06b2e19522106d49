#include "core/worker_pool.h"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace korvela::core {

WorkerPool::WorkerPool(std::string name, std::size_t max_threads, std::size_t max_waiting)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads), max_waiting_(max_waiting) {}

WorkerPool::~WorkerPool() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.request_stop();
  wake_.notify_all();
  // The jthreads join as they go.
}

Outcome WorkerPool::Submit(Task task, Done done) {
  if (!task) return Outcome::Failure("there is nothing to run");
  std::lock_guard lock(mutex_);
  if (stopping_) return Outcome::Failure("the " + name_ + " workers are stopping");
  if (waiting_.size() >= max_waiting_) return Outcome::Failure("too much " + name_ + " work is waiting");
  waiting_.push_back({std::move(task), std::move(done)});
  if (idle_ >= waiting_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return Outcome::Success();
  }
  try {
    threads_.emplace_back([this](std::stop_token stop) { Work(std::move(stop)); });
  } catch (const std::exception& error) {
    // The threads there are take the task in time; with none it cannot run.
    if (threads_.empty()) {
      waiting_.pop_back();
      return Outcome::Failure("no " + name_ + " worker thread could be started: " + error.what());
    }
  }
  wake_.notify_one();
  return Outcome::Success();
}

std::size_t WorkerPool::Pending() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + running_;
}

Outcome WorkerPool::RunCaught(Job& job, std::stop_token stop) {
  try {
    return job.task(std::move(stop));
  } catch (const std::exception& error) {
    return Outcome::Failure(error.what());
  } catch (...) {
    return Outcome::Failure("the work failed");
  }
}

void WorkerPool::Work(std::stop_token stop) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    ++idle_;
    const bool have_work = wake_.wait(lock, stop, [this] { return !waiting_.empty(); });
    --idle_;
    if (!have_work) break;
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    const Outcome outcome = RunCaught(job, stop);
    if (job.done) {
      try {
        job.done(outcome);
      } catch (...) {
        // What the caller does with the outcome is its own affair; the
        // worker carries on.
      }
    }
    // The job's captures go before the count says it is over.
    job = {};
    lock.lock();
    --running_;
  }
}

}  // namespace korvela::core
