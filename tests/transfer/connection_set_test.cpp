// The connections of one download besides its first, on their own: where
// one more goes, what a left-out mirror does to those at work, the claims,
// and their threads, which end through their stop tokens.

#include "transfer/connection_set.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionSet::Clock;

constexpr const char* kOriginal = "https://download.example/image.iso";
constexpr const char* kMirror = "https://mirror.example/image.iso";
constexpr const char* kOther = "https://other.example/image.iso";

SplitRules TwoPerHost() {
  SplitRules rules;
  rules.connections_per_host = 2;
  return rules;
}

// A connection that works until it is told to stop.
void UntilStopped(int, const std::string&, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
}

TEST(ConnectionSet, PlacesGoToTheOriginalThenToTheMirrorsByTheCapOnEachHost) {
  ConnectionSet set(kOriginal, TwoPerHost());
  // Before any mirror is known: the original, unless it takes no more.
  EXPECT_EQ(set.NextPlace(true), kOriginal);
  EXPECT_EQ(set.NextPlace(false), std::nullopt);
  ASSERT_TRUE(set.ChooseMirrors({{kMirror, 1, {}}, {kOther, 2, {}}}, {}));
  EXPECT_FALSE(set.ChooseMirrors({}, {})) << "chosen once a run";
  const auto start = Clock::now();
  // The first connection counts on the original's host: one more fits.
  EXPECT_EQ(set.NextPlace(true), kOriginal);
  const auto one = set.Open(kOriginal, start, UntilStopped, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(set.ToOriginal(), 2);
  EXPECT_FALSE(set.IsMirror(*one));
  EXPECT_EQ(set.NextPlace(true), kMirror) << "the original's host is full";
  EXPECT_EQ(set.NextPlace(false), kMirror);
  EXPECT_FALSE(set.MayOpenAt(start)) << "one at a time";
  const auto two = set.Open(kMirror, start + ConnectionSet::kSampleInterval, UntilStopped, {});
  ASSERT_TRUE(two);
  EXPECT_TRUE(set.IsMirror(*two));
  EXPECT_EQ(set.PlaceOf(*two), kMirror);
  EXPECT_EQ(set.PlaceOf(kLeadConnection), kOriginal);
  EXPECT_EQ(set.Running(), 2);
  EXPECT_EQ(set.MirrorsInUse(), 1);
  EXPECT_TRUE(set.StopAll({}));
  EXPECT_EQ(set.Running(), 0);
  EXPECT_FALSE(set.StopAll({})) << "nothing left to stop";
}

TEST(ConnectionSet, ALeftOutMirrorTakesNoMoreAndItsConnectionsGiveTheirRangesBack) {
  ConnectionSet set(kOriginal, TwoPerHost());
  // A mirror an earlier run left out stays out, with its reason.
  ASSERT_TRUE(set.ChooseMirrors({{kMirror, 1, {}}, {kOther, 2, {}}}, {{kOther, "The mirror was left out."}}));
  const auto now = Clock::now();
  const auto id = set.Open(kMirror, now, UntilStopped, {});
  ASSERT_TRUE(id);
  set.AddClaim({*id, {100, 200}, 100});
  EXPECT_FALSE(set.PlaceDropped(*id));
  EXPECT_FALSE(set.GivingBack(*id));
  EXPECT_TRUE(set.DropMirror(kMirror, "The mirror was left out: its file differs."));
  EXPECT_TRUE(set.PlaceDropped(*id));
  EXPECT_TRUE(set.GivingBack(*id)) << "its connection stops writing";
  EXPECT_EQ(set.NextPlace(false), std::nullopt) << "neither mirror is offered again";
  const auto kept = set.MirrorsToKeep();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->mirrors.empty());
  ASSERT_EQ(kept->left_out.size(), 2u);
  EXPECT_EQ(kept->left_out[0].address, kOther);
  EXPECT_EQ(kept->left_out[1].reason, "The mirror was left out: its file differs.");
  set.StopAll({});
  EXPECT_TRUE(set.Claims().empty()) << "the claims go with the connections";
}

TEST(ConnectionSet, AClaimIsWrittenUpToWhereAnotherConnectionCutIt) {
  ConnectionSet set(kOriginal, SplitRules{});
  EXPECT_FALSE(set.SlotOf(1)) << "no claim, no room";
  set.AddClaim({1, {1000, 5000}, 1000});
  set.Advance(1, 1500);
  ASSERT_TRUE(set.SlotOf(1));
  EXPECT_EQ(set.SlotOf(1)->position, 2500u);
  EXPECT_EQ(set.SlotOf(1)->room, 2500u);
  // Another connection took the rest from 3000 on; and one cut behind
  // where it got to leaves it no room, never a negative one.
  set.ShortenClaim(1, 3000);
  EXPECT_EQ(set.SlotOf(1)->room, 500u);
  set.ShortenClaim(1, 2000);
  EXPECT_EQ(set.SlotOf(1)->room, 0u);
  EXPECT_EQ(set.ReceivedBy(1), 1500u);
  set.GiveBack(1);
  set.EndClaim(1, true);
  EXPECT_FALSE(set.SlotOf(1));
  EXPECT_FALSE(set.GivingBack(1)) << "a give-back is for the request that ended";
  set.ResetAttempt();
  EXPECT_EQ(set.ReceivedBy(1), 0u);
  EXPECT_FALSE(set.OpenedAny());
}

// Each thread ends through its own stop token; the set has forgotten a
// connection before its end is told, so that a waiter sees it gone.
TEST(ConnectionSet, StopAllEndsEveryThreadAndTellsTheEndAfterTheCount) {
  ConnectionSet set(kOriginal, SplitRules{});
  std::atomic<int> woken{0};
  std::atomic<int> running_when_told{-1};
  auto now = Clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(set.Open(kOriginal, now, UntilStopped, [&] { running_when_told = set.Running(); }));
    now += ConnectionSet::kSampleInterval;
  }
  EXPECT_EQ(set.Running(), 3);
  EXPECT_TRUE(set.OpenedAny());
  set.StopAll([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(set.Running(), 0);
  EXPECT_LT(running_when_told, 3);
  // A connection that ends by itself is counted gone too.
  std::atomic<bool> done{false};
  ASSERT_TRUE(set.Open(
      kOriginal, now, [](int, const std::string&, std::stop_token) {},
      [&] {
        running_when_told = set.Running();
        done = true;
      }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(running_when_told, 0);
}

// The first connection alone is judged over windows of its own: slower
// than enough asks for help; the others' slow ones give their range back.
TEST(ConnectionSet, TheFirstConnectionGetsHelpWhenSlowAndASlowOtherGivesItsRangeBack) {
  SplitRules rules;
  rules.enough_speed = 1000;
  rules.enough_window = 500ms;
  rules.slow_for = 1s;
  rules.speed_window = 1s;
  ConnectionSet set(kOriginal, rules);
  auto now = Clock::now();
  EXPECT_FALSE(set.FirstNeedsHelp(now)) << "the first look only starts the window";
  set.Received(kLeadConnection, 100);
  EXPECT_FALSE(set.FirstNeedsHelp(now + 100ms)) << "within the window";
  EXPECT_TRUE(set.FirstNeedsHelp(now + 1s)) << "100 bytes in a second";
  set.Received(kLeadConnection, 10'000);
  EXPECT_FALSE(set.FirstNeedsHelp(now + 2s)) << "fast enough now";

  set.AddClaim({1, {0, 1'000'000}, 0});
  for (int step = 0; step <= 12; ++step) {
    now += 250ms;
    set.Received(kLeadConnection, 1'000'000);
    set.Received(1, 10);
    set.SampleSpeeds(now, true);
  }
  EXPECT_TRUE(set.GivingBack(1));
  EXPECT_FALSE(set.GivingBack(kLeadConnection)) << "the first keeps its range";
}

}  // namespace
}  // namespace korvela::transfer
