// The one meter of speed and time left that downloads and writes share.

#include <gtest/gtest.h>

#include "core/rate_meter.h"

namespace korvela::core {
namespace {

using namespace std::chrono_literals;
using Clock = RateMeter::Clock;

TEST(RateMeter, SpeedIsTakenOverTheRecentWindowOnly) {
  const Clock::time_point start{};
  RateMeter meter(3s);
  EXPECT_EQ(meter.PerSecond(), 0.0) << "no figure before two samples";
  meter.Add(start, 0);
  EXPECT_EQ(meter.PerSecond(), 0.0);
  // A slow start, then 10 units a second: after the window has passed, the
  // slow start no longer counts.
  meter.Add(start + 1s, 1);
  for (int second = 2; second <= 10; ++second) meter.Add(start + std::chrono::seconds(second), 1 + 10 * (second - 1));
  EXPECT_DOUBLE_EQ(meter.PerSecond(), 10.0);
  // Too short a span gives no figure when the caller asks for one.
  RateMeter quick;
  quick.Add(start, 0);
  quick.Add(start + 100ms, 1000);
  EXPECT_EQ(quick.PerSecond(500ms), 0.0);
  EXPECT_DOUBLE_EQ(quick.PerSecond(), 10000.0);
  // Cleared (a restart from another offset), the count may start lower.
  quick.Clear();
  quick.Add(start + 1s, 10);
  quick.Add(start + 2s, 30);
  EXPECT_DOUBLE_EQ(quick.PerSecond(), 20.0);
}

TEST(RateMeter, TimeLeftIsRoundedUpAndClamped) {
  const struct {
    std::uint64_t done, total;
    double per_second;
    std::optional<std::chrono::seconds> expected;
  } cases[] = {
      {0, 100, 10, 10s},
      {0, 101, 10, 11s},  // a part of a second is a second more
      {100, 100, 10, std::nullopt},
      {200, 100, 10, std::nullopt},
      {0, 100, 0, std::nullopt},
      {0, ~0ULL, 1e-3, RateMeter::kMaxTimeLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    EXPECT_EQ(RateMeter::TimeLeft(c.done, c.total, c.per_second), c.expected);
  }
}

}  // namespace
}  // namespace korvela::core
