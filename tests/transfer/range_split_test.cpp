#include "transfer/range_split.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace korvela::transfer {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

struct ClaimCase {
  const char* name;
  SplitView view;
  std::uint64_t align;
  std::optional<NextClaim> expected;
};

class NextClaims : public ::testing::TestWithParam<ClaimCase> {};

// Claims are handed out in file order from the front of what nobody covers,
// each about two seconds of the asking connection's speed (at least 4 MiB,
// at most 64 MiB); only once nothing is uncovered is the largest remainder
// split (the end game).
TEST_P(NextClaims, FrontFirstThenTheLargestRemainder) {
  SplitRules rules;
  rules.align = GetParam().align;
  EXPECT_EQ(ChooseNextClaim(GetParam().view, rules), GetParam().expected);
}

constexpr double kTenMiBps = 10.0 * kMiB;

INSTANTIATE_TEST_SUITE_P(
    Cases, NextClaims,
    ::testing::Values(
        // A connection alone takes the whole stretch in front.
        ClaimCase{"Start", {100 * kMiB, {}, {}}, 0, NextClaim{{0, 100 * kMiB}, std::nullopt}},
        // The first connection's open-ended range is held to two seconds of
        // its speed; the second takes the next two seconds' worth behind it
        // (the others' median, its own being unknown).
        ClaimCase{"SecondConnectionBehindTheFirstsShare",
                  {100 * kMiB, {{0, 20 * kMiB}}, {{1, {0, 100 * kMiB}, 20 * kMiB, kTenMiBps}}},
                  0,
                  NextClaim{{40 * kMiB, 60 * kMiB}, 1}},
        // Claims of their own length are not trimmed: the third follows on.
        ClaimCase{"ThirdConnectionFollowsInFileOrder",
                  {100 * kMiB,
                   {{0, 30 * kMiB}, {40 * kMiB, 42 * kMiB}},
                   {{1, {0, 40 * kMiB}, 30 * kMiB, kTenMiBps}, {2, {40 * kMiB, 60 * kMiB}, 42 * kMiB, kTenMiBps}}},
                  0,
                  NextClaim{{60 * kMiB, 80 * kMiB}, std::nullopt}},
        ClaimCase{"SizedToTheAskersOwnSpeed",
                  {100 * kMiB,
                   {{0, 30 * kMiB}, {40 * kMiB, 42 * kMiB}},
                   {{1, {0, 40 * kMiB}, 30 * kMiB, kTenMiBps}, {2, {40 * kMiB, 60 * kMiB}, 42 * kMiB, kTenMiBps}},
                   5.0 * kMiB},
                  0,
                  NextClaim{{60 * kMiB, 70 * kMiB}, std::nullopt}},
        // Less than the least claim is not left behind for a request of its
        // own; nor is a claim longer than 64 MiB.
        ClaimCase{"NoSliverLeftBehind",
                  {100 * kMiB, {{0, 30 * kMiB}}, {{1, {0, 60 * kMiB}, 30 * kMiB, kTenMiBps}}, 19.0 * kMiB},
                  0,
                  NextClaim{{60 * kMiB, 100 * kMiB}, std::nullopt}},
        ClaimCase{"AtMostTheLongestClaim",
                  {200 * kMiB, {{0, 10 * kMiB}}, {{1, {0, 10 * kMiB}, 10 * kMiB}}, 100.0 * kMiB},
                  0,
                  NextClaim{{10 * kMiB, 74 * kMiB}, std::nullopt}},
        // Resumed with holes: the first hole, whole for a connection alone,
        // else its front.
        ClaimCase{"ResumeTakesTheFrontHole",
                  {100 * kMiB, {{0, 10 * kMiB}, {20 * kMiB, 50 * kMiB}, {80 * kMiB, 90 * kMiB}}, {}},
                  0,
                  NextClaim{{10 * kMiB, 20 * kMiB}, std::nullopt}},
        ClaimCase{"BesideOthersTheFrontOfTheHole",
                  {100 * kMiB,
                   {{0, 10 * kMiB}, {20 * kMiB, 50 * kMiB}, {80 * kMiB, 90 * kMiB}},
                   {{1, {90 * kMiB, 100 * kMiB}, 90 * kMiB}}},
                  0,
                  NextClaim{{10 * kMiB, 14 * kMiB}, std::nullopt}},
        // A range given back lies free and goes before any split.
        ClaimCase{"GivenBackRangeBeforeAnySplit",
                  {100 * kMiB,
                   {{0, 40 * kMiB}, {70 * kMiB, 90 * kMiB}},
                   {{1, {0, 40 * kMiB}, 40 * kMiB}, {2, {70 * kMiB, 100 * kMiB}, 90 * kMiB}}},
                  0,
                  NextClaim{{40 * kMiB, 44 * kMiB}, std::nullopt}},
        // Everything covered: the second half of the largest remainder.
        ClaimCase{"EndGameSplitsTheLargestRemainder",
                  {100 * kMiB,
                   {{0, 10 * kMiB}, {50 * kMiB, 56 * kMiB}},
                   {{1, {0, 50 * kMiB}, 10 * kMiB, kTenMiBps}, {2, {50 * kMiB, 100 * kMiB}, 56 * kMiB, 2 * kTenMiBps}}},
                  0,
                  NextClaim{{78 * kMiB, 100 * kMiB}, 2}},
        // Remainders under twice the minimum are not split; a small hole
        // is still taken.
        ClaimCase{
            "TooSmallToSplit", {100 * kMiB, {{0, 93 * kMiB}}, {{1, {0, 100 * kMiB}, 93 * kMiB}}}, 0, std::nullopt},
        ClaimCase{"SmallHoleStillTaken",
                  {100 * kMiB, {{0, 93 * kMiB}, {99 * kMiB, 100 * kMiB}}, {{1, {0, 98 * kMiB}, 93 * kMiB}}},
                  0,
                  NextClaim{{98 * kMiB, 99 * kMiB}, std::nullopt}},
        ClaimCase{"Finished", {100 * kMiB, {{0, 100 * kMiB}}, {}}, 0, std::nullopt},
        // With pieces of 3 MiB both the shortened end and the claim's end
        // fall on a piece's start.
        ClaimCase{"FrontAlignedToPieces",
                  {100 * kMiB, {}, {{1, {0, 100 * kMiB}, 2 * kMiB, kTenMiBps}}},
                  3 * kMiB,
                  NextClaim{{24 * kMiB, 45 * kMiB}, 1}},
        ClaimCase{"EndGameAlignedToPieces",
                  {100 * kMiB, {{0, 60 * kMiB}}, {{1, {0, 100 * kMiB}, 60 * kMiB, 2 * kTenMiBps}}},
                  7 * kMiB,
                  NextClaim{{84 * kMiB, 100 * kMiB}, 1}},
        // Unless that leaves the new part under the minimum.
        ClaimCase{"AlignmentGivesWay",
                  {100 * kMiB, {}, {{1, {0, 100 * kMiB}, 90 * kMiB, kTenMiBps}}},
                  7 * kMiB,
                  NextClaim{{95 * kMiB, 100 * kMiB}, 1}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(RangeSplit, AClaimIsTwoSecondsOfItsSpeedWithinItsBounds) {
  const SplitRules rules;
  EXPECT_EQ(ClaimLength(rules, 0), 4 * kMiB);
  EXPECT_EQ(ClaimLength(rules, 1.0 * kMiB), 4 * kMiB);
  EXPECT_EQ(ClaimLength(rules, 20.0 * kMiB), 40 * kMiB);
  EXPECT_EQ(ClaimLength(rules, 1000.0 * kMiB), 64 * kMiB);
}

TEST(RangeSplit, AnotherConnectionOnlyWhenRangesWorkEnoughRemainsAndUnderTheCap) {
  const SplitRules rules;
  const SplitView view{100 * kMiB, {{0, 10 * kMiB}}, {{1, {0, 100 * kMiB}, 10 * kMiB}}};
  EXPECT_TRUE(MayOpenConnection(view, 1, true, false, rules));
  EXPECT_TRUE(MayOpenConnection(view, 5, true, false, rules));
  EXPECT_FALSE(MayOpenConnection(view, 6, true, false, rules));  // the cap per host
  EXPECT_FALSE(MayOpenConnection(view, 1, false, false, rules));
  EXPECT_FALSE(MayOpenConnection(view, 1, true, true, rules));  // limited to one connection
  // Under 32 MiB missing: one connection is enough.
  const SplitView nearly{100 * kMiB, {{0, 69 * kMiB}}, {{1, {0, 100 * kMiB}, 69 * kMiB}}};
  EXPECT_FALSE(MayOpenConnection(nearly, 1, true, false, rules));
  const SplitView just{100 * kMiB, {{0, 68 * kMiB}}, {{1, {0, 100 * kMiB}, 68 * kMiB}}};
  EXPECT_TRUE(MayOpenConnection(just, 1, true, false, rules));
}

TEST(RangeSplit, RangesWorkWithALengthAndAValidator) {
  EXPECT_TRUE(RangesWork({206, false, 100, true}));
  EXPECT_TRUE(RangesWork({200, true, 100, true}));
  EXPECT_FALSE(RangesWork({200, false, 100, true}));          // no Accept-Ranges
  EXPECT_FALSE(RangesWork({206, true, std::nullopt, true}));  // no length
  EXPECT_FALSE(RangesWork({200, true, 100, false}));          // no validator
  EXPECT_FALSE(RangesWork({416, true, 100, true}));
}

struct AnswerCase {
  const char* name;
  RangeAnswerFacts answer;
  bool use;
  bool one_connection_only;
  bool drop_source;
  const char* reason;
};

class RangeAnswers : public ::testing::TestWithParam<AnswerCase> {};

// The answers to "bytes=1000-" of a file of 5000 bytes whose ETag is "v1".
TEST_P(RangeAnswers, AreUsedOrMakeTheServerOneConnection) {
  const AnswerCase& c = GetParam();
  const RangeAnswerVerdict verdict = JudgeRangeAnswer(c.answer, 1000, 5000, "\"v1\"");
  EXPECT_EQ(verdict.use, c.use);
  EXPECT_EQ(verdict.one_connection_only, c.one_connection_only);
  EXPECT_EQ(verdict.drop_source, c.drop_source);
  EXPECT_EQ(verdict.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeAnswers,
    ::testing::Values(
        AnswerCase{"Good", {206, 1000, 5000, "\"v1\""}, true, false, false, ""},
        AnswerCase{"TooManyRequests",
                   {429, {}, {}, {}},
                   false,
                   true,
                   false,
                   "The server refuses more connections (HTTP 429)."},
        AnswerCase{
            "Unavailable", {503, {}, {}, {}}, false, true, false, "The server refuses more connections (HTTP 503)."},
        AnswerCase{"RangeIgnored",
                   {200, {}, {}, "\"v1\""},
                   false,
                   true,
                   false,
                   "The server ignores ranges on another connection."},
        AnswerCase{"OtherStart",
                   {206, 0, 5000, "\"v1\""},
                   false,
                   true,
                   false,
                   "The server answered another range than the one asked for."},
        AnswerCase{"NoContentRange",
                   {206, {}, {}, "\"v1\""},
                   false,
                   true,
                   false,
                   "The server answered another range than the one asked for."},
        AnswerCase{"OtherValidator",
                   {206, 1000, 5000, "\"v2\""},
                   false,
                   true,
                   false,
                   "The server names another version of the file on another connection."},
        AnswerCase{"OtherSize",
                   {206, 1000, 6000, "\"v1\""},
                   false,
                   false,
                   true,
                   "The server's file has another size (6000 bytes)."},
        AnswerCase{"NotFound", {404, {}, {}, {}}, false, false, false, "The server answered HTTP 404."}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class SlowWatchTest : public ::testing::Test {
 protected:
  using Clock = SlowConnectionWatch::Clock;
  // Feeds the watch one sample a second for `seconds`, each connection at
  // its own speed in bytes a second, and returns what it said at the end.
  std::vector<int> Run(const std::map<int, std::uint64_t>& speeds, int seconds) {
    std::vector<int> slow;
    for (int i = 0; i < seconds; ++i) {
      now_ += std::chrono::seconds(1);
      for (const auto& [id, speed] : speeds) {
        received_[id] += speed;
        watch_.Sample(id, received_[id], now_);
      }
      slow = watch_.SlowOnes(now_);
    }
    return slow;
  }
  SlowConnectionWatch watch_{SplitRules{}};
  Clock::time_point now_{};
  std::map<int, std::uint64_t> received_;
};

TEST_F(SlowWatchTest, ASlowConnectionGivesBackAfterTenSeconds) {
  // 1 against a median of 8: under a quarter. The watch needs its speed
  // window before it judges, then ten seconds of slowness.
  const std::map<int, std::uint64_t> speeds{{1, 8000}, {2, 8000}, {3, 1000}, {4, 9000}};
  EXPECT_TRUE(Run(speeds, 13).empty());
  EXPECT_EQ(Run(speeds, 1), std::vector<int>{3});
}

TEST_F(SlowWatchTest, AQuarterOrMoreIsNotSlowAndRecoveryStartsOver) {
  EXPECT_TRUE(Run({{1, 8000}, {2, 2000}}, 30).empty());  // exactly a quarter
  // Slow for eight seconds, then fast again for a while, then slow: the
  // ten seconds count from the second slowdown.
  EXPECT_TRUE(Run({{1, 8000}, {2, 0}}, 8).empty());
  EXPECT_TRUE(Run({{1, 8000}, {2, 8000}}, 6).empty());
  EXPECT_TRUE(Run({{1, 8000}, {2, 0}}, 11).empty());
  EXPECT_EQ(Run({{1, 8000}, {2, 0}}, 2), std::vector<int>{2});
}

TEST_F(SlowWatchTest, AloneOrAllStalledNobodyIsSlow) {
  EXPECT_TRUE(Run({{1, 10}}, 30).empty());
  EXPECT_TRUE(Run({{1, 0}, {2, 0}, {3, 0}}, 30).empty());
}

TEST_F(SlowWatchTest, AForgottenConnectionNoLongerCounts) {
  Run({{1, 8000}, {2, 100}}, 5);
  watch_.Forget(1);
  EXPECT_TRUE(Run({{2, 100}}, 20).empty());
}

}  // namespace
}  // namespace korvela::transfer

namespace korvela::transfer {
namespace {

// A scheduler's life in miniature: connections fetch random amounts, new
// ones claim what ChooseNextClaim gives, some give their range back. No two
// connections ever head for the same byte, nothing is fetched twice, and
// the file ends complete.
TEST(RangeSplit, ClaimsTileTheFileWhateverTheConnectionsDo) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    const std::uint64_t size = 200 * kMiB + random() % kMiB;
    SplitRules rules;
    rules.align = seed % 2 ? 4 * kMiB : 0;
    SplitView view{size, {}, {}};
    int next_id = 1;
    std::uint64_t fetched = 0;
    for (int step = 0; step < 100000 && MergedSpans(view.finished) != std::vector<ByteSpan>{{0, size}}; ++step) {
      while (view.connections.empty() ||
             MayOpenConnection(view, static_cast<int>(view.connections.size()), true, false, rules)) {
        const auto claim = ChooseNextClaim(view, rules);
        if (!claim) break;
        if (claim->shortens) {
          auto& shortened = *std::find_if(view.connections.begin(), view.connections.end(),
                                          [&](const ConnectionClaim& c) { return c.id == *claim->shortens; });
          ASSERT_LE(shortened.position, claim->span.begin);
          ASSERT_LE(claim->span.end, shortened.claim.end);
          shortened.claim.end = claim->span.begin;
        }
        view.connections.push_back({next_id++, claim->span, claim->span.begin, (random() % 4) * 1.0 * kMiB});
      }
      ASSERT_FALSE(view.connections.empty()) << "nothing to claim, the file unfinished; seed " << seed;
      for (ConnectionClaim& connection : view.connections) {
        const std::uint64_t got =
            std::min<std::uint64_t>(random() % (3 * kMiB), connection.claim.end - connection.position);
        if (got == 0) continue;
        view.finished.push_back({connection.position, connection.position + got});
        connection.position += got;
        fetched += got;
      }
      view.finished = MergedSpans(view.finished);
      std::erase_if(view.connections, [](const ConnectionClaim& c) { return c.position == c.claim.end; });
      if (!view.connections.empty() && random() % 20 == 0) {
        view.connections.erase(view.connections.begin() + random() % view.connections.size());  // gives back
      }
      std::vector<ByteSpan> heading;
      for (const ConnectionClaim& connection : view.connections) heading.push_back(connection.Remaining());
      std::uint64_t ahead = 0;
      for (const ByteSpan& span : heading) ahead += span.Size();
      std::uint64_t merged = 0;
      for (const ByteSpan& span : MergedSpans(heading)) merged += span.Size();
      ASSERT_EQ(ahead, merged) << "two connections head for the same bytes; seed " << seed;
      for (const ByteSpan& span : heading) {
        ASSERT_EQ(SpansMissing(span, view.finished), std::vector<ByteSpan>{span}) << "a claim over finished bytes";
      }
    }
    EXPECT_EQ(MergedSpans(view.finished), (std::vector<ByteSpan>{{0, size}})) << "seed " << seed;
    EXPECT_EQ(fetched, size) << "bytes fetched twice; seed " << seed;
  }
}

}  // namespace
}  // namespace korvela::transfer
