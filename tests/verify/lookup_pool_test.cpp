#include "verify/lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

#include "support/thread_failure.h"

namespace korvela::verify {
namespace {

using namespace std::chrono_literals;

TEST(LookupPool, ManyLookupsRunTwoAtATimeAndAllOfThemRun) {
  std::atomic<int> running{0}, most{0}, finished{0};
  {
    LookupPool pool;
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(pool.Submit([&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        ++finished;
      }));
    }
    for (int i = 0; i < 500 && finished < 10; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(finished.load(), 10);
  EXPECT_EQ(most.load(), 2);
}

TEST(LookupPool, GoingAwayDropsWhatHasNotStartedAndWaitsForWhatRuns) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  {
    LookupPool pool(1);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(pool.Submit([&] {
        // The first one runs until told to stop; any later one that starts
        // takes long enough for the pool to close meanwhile.
        if (++started == 1) {
          while (!stop) std::this_thread::sleep_for(1ms);
        } else {
          std::this_thread::sleep_for(200ms);
        }
      }));
    }
    while (started == 0) std::this_thread::sleep_for(1ms);
    stop = true;
  }
  EXPECT_LE(started.load(), 2) << "the queued ones were dropped";
}

TEST(LookupPool, ATaskThatThrowsEndsOnlyItself) {
  // What a lookup did when a hostile index ran it out of memory: before,
  // the exception left the worker thread and ended the program.
  std::atomic<int> finished{0};
  {
    LookupPool pool(1);
    EXPECT_TRUE(pool.Submit([] { throw std::bad_alloc(); }));
    EXPECT_TRUE(pool.Submit([] { throw 42; }));
    EXPECT_TRUE(pool.Submit([&] { ++finished; }));
    for (int i = 0; i < 500 && finished == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(finished.load(), 1) << "the worker went on with the next task";
}

TEST(LookupPool, WithoutThreadsATaskIsRefusedAndALaterOneStartsTheWorkers) {
  std::atomic<int> ran{0};
  std::optional<LookupPool> pool;
  {
    test::ThreadCreationFails no_threads;
    pool.emplace(2);
    EXPECT_FALSE(pool->Submit([&] { ++ran; })) << "no worker to run it";
  }
  EXPECT_TRUE(pool->Submit([&] { ++ran; }));
  for (int i = 0; i < 500 && ran < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 1) << "the refused task was not run later";
}

}  // namespace
}  // namespace korvela::verify
