// The background workers: tasks run on named threads, never more at once
// than allowed, with what they throw turned into a failure, and a pool that
// goes away stops its tasks and drops those that waited.

#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/receiver_guard.h"

namespace korvela::core {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The outcomes `done` reports, in the order they came.
class Outcomes {
 public:
  WorkerPool::Done Recorder() {
    return [this](const Outcome& outcome) {
      std::lock_guard lock(mutex_);
      seen_.push_back(outcome);
      changed_.notify_all();
    };
  }
  std::vector<Outcome> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> seen_;
};

TEST(WorkerPool, TasksRunOnNamedThreadsAndWhatTheyThrowIsAFailure) {
  Outcomes outcomes;
  std::promise<std::string> thread_name;
  {
    WorkerPool pool("digest worker", 1);
    ASSERT_TRUE(pool.Submit(
        [&](std::stop_token) {
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          thread_name.set_value(name);
          return Outcome::Success();
        },
        outcomes.Recorder()));
    ASSERT_TRUE(
        pool.Submit([](std::stop_token) -> Outcome { throw std::runtime_error("disk on fire"); }, outcomes.Recorder()));
    ASSERT_TRUE(pool.Submit([](std::stop_token) -> Outcome { throw 42; }, outcomes.Recorder()));
    ASSERT_TRUE(pool.Submit([](std::stop_token) { return Outcome::Failure("no answer"); }, outcomes.Recorder()));
    // A `done` that throws does not take the worker down.
    ASSERT_TRUE(pool.Submit([](std::stop_token) { return Outcome::Success(); },
                            [](const Outcome&) { throw std::runtime_error("careless caller"); }));
    ASSERT_TRUE(pool.Submit([](std::stop_token) { return Outcome::Success(); }, outcomes.Recorder()));
    const auto seen = outcomes.WaitFor(5);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_TRUE(seen[0].ok);
    EXPECT_FALSE(seen[1].ok);
    EXPECT_EQ(seen[1].error, "disk on fire");
    EXPECT_FALSE(seen[2].ok);
    EXPECT_FALSE(seen[2].error.empty());
    EXPECT_FALSE(seen[3].ok);
    EXPECT_EQ(seen[3].error, "no answer");
    EXPECT_TRUE(seen[4].ok);
  }
  EXPECT_EQ(thread_name.get_future().get(), "digest worker");
  EXPECT_FALSE(WorkerPool("nothing", 1).Submit(nullptr));
}

TEST(WorkerPool, NoMoreRunAtOnceThanAllowedAndTheQueueIsBounded) {
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  Outcomes outcomes;
  WorkerPool pool("lookup", 2, 3);
  auto task = [&](std::stop_token) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    gate.Wait();
    --running;
    return Outcome::Success();
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Submit(task, outcomes.Recorder()));
  // Both threads are busy before the waiting ones are counted.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(task, outcomes.Recorder()));
  const Outcome refused = pool.Submit(task, outcomes.Recorder());
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("waiting"), std::string::npos) << refused.error;
  EXPECT_EQ(pool.Pending(), 5u);
  gate.Open();
  EXPECT_EQ(outcomes.WaitFor(5).size(), 5u);
  EXPECT_EQ(most.load(), 2);
}

TEST(WorkerPool, APoolThatGoesAwayStopsItsTasksAndDropsTheWaitingOnes) {
  Outcomes outcomes;
  std::atomic<bool> started{false};
  std::atomic<bool> waiting_ran{false};
  auto pool = std::make_unique<WorkerPool>("transfer", 1);
  ASSERT_TRUE(pool->Submit(
      [&](std::stop_token stop) {
        started = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return Outcome::Failure("stopped");
      },
      outcomes.Recorder()));
  ASSERT_TRUE(pool->Submit(
      [&](std::stop_token) {
        waiting_ran = true;
        return Outcome::Success();
      },
      outcomes.Recorder()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  pool.reset();  // returns only once the running task has seen the stop
  const auto seen = outcomes.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].error, "stopped");
  EXPECT_FALSE(waiting_ran);
}

TEST(ReceiverGuard, WatchesSayWhenTheReceiverIsGone) {
  int calls = 0;
  ReceiverWatch watch;
  std::function<void(int)> guarded;
  EXPECT_FALSE(watch.Alive()) << "a watch of nothing";
  {
    ReceiverGuard guard;
    watch = guard.Watch();
    guarded = guard.Guarded([&](int add) { calls += add; });
    EXPECT_TRUE(watch.Alive());
    guarded(2);
    EXPECT_EQ(calls, 2);

    ReceiverGuard revoked;
    const auto early = revoked.Watch();
    revoked.Revoke();
    EXPECT_FALSE(early.Alive()) << "revoked before the destructor takes the members apart";
  }
  EXPECT_FALSE(watch.Alive());
  guarded(5);
  EXPECT_EQ(calls, 2) << "a callback that outlives its receiver does nothing";
}

}  // namespace
}  // namespace korvela::core
