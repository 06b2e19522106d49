#include "transfer/byte_span.h"

#include <gtest/gtest.h>

namespace korvela::transfer {
namespace {

using Spans = std::vector<ByteSpan>;

TEST(ByteSpans, MergedSortedWithTouchingAndOverlappingOnesJoined) {
  EXPECT_EQ(MergedSpans({{50, 60}, {0, 10}, {10, 20}, {15, 30}, {40, 40}, {55, 58}}), (Spans{{0, 30}, {50, 60}}));
  EXPECT_EQ(MergedSpans({}), Spans{});
}

TEST(ByteSpans, MissingPartsOfTheWhole) {
  EXPECT_EQ(SpansMissing({0, 100}, {}), (Spans{{0, 100}}));
  EXPECT_EQ(SpansMissing({0, 100}, {{10, 20}, {20, 30}, {90, 120}}), (Spans{{0, 10}, {30, 90}}));
  EXPECT_EQ(SpansMissing({0, 100}, {{0, 100}}), Spans{});
  EXPECT_EQ(SpansMissing({10, 50}, {{0, 15}, {40, 60}}), (Spans{{15, 40}}));
}

TEST(ByteSpans, APieceTakenOutOfTheFinishedMap) {
  const Spans finished{{0, 40}, {60, 100}};
  EXPECT_EQ(SpansWithout(finished, {10, 20}), (Spans{{0, 10}, {20, 40}, {60, 100}}));
  EXPECT_EQ(SpansWithout(finished, {30, 70}), (Spans{{0, 30}, {70, 100}}));
  EXPECT_EQ(SpansWithout(finished, {0, 40}), (Spans{{60, 100}}));
  EXPECT_EQ(SpansWithout(finished, {40, 60}), finished);  // nothing of it was finished
  EXPECT_EQ(SpansWithout(finished, {20, 20}), finished);
}

}  // namespace
}  // namespace korvela::transfer
