// The map of the byte ranges a part holds, and the state file that keeps it:
// ranges join and split as they should, a state file of today's form (one
// vouched length) still resumes, and ranges that contradict the rest of the
// state are refused.

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "transfer/byte_ranges.h"
#include "transfer/transfer_state.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using downloads::DownloadState;

struct RangesCase {
  const char* name;
  std::vector<ByteRange> added;  // in this order
  std::vector<ByteRange> held;   // what the map then holds
  std::uint64_t from_start;
  std::vector<ByteRange> missing_of_100;
};

const RangesCase kRangesCases[] = {
    {"Nothing", {}, {}, 0, {{0, 100}}},
    {"InOrderPiecesJoin", {{0, 10}, {10, 30}, {30, 31}}, {{0, 31}}, 31, {{31, 100}}},
    {"AHoleStaysOpen", {{0, 10}, {50, 60}}, {{0, 10}, {50, 60}}, 10, {{10, 50}, {60, 100}}},
    {"ARangeThatClosesTheHoleJoinsAll", {{0, 10}, {50, 60}, {10, 50}}, {{0, 60}}, 60, {{60, 100}}},
    {"OverlapsAndRepeatsCountOnce", {{20, 40}, {30, 50}, {20, 40}, {0, 25}}, {{0, 50}}, 50, {{50, 100}}},
    {"ARangeSpanningSeveralSwallowsThem", {{10, 20}, {30, 40}, {50, 60}, {5, 55}}, {{5, 60}}, 0, {{0, 5}, {60, 100}}},
    {"EmptyRangesChangeNothing", {{5, 5}, {9, 3}}, {}, 0, {{0, 100}}},
    {"ATailStartingLate", {{90, 100}}, {{90, 100}}, 0, {{0, 90}}},
};

class ByteRangesTest : public ::testing::TestWithParam<RangesCase> {};

TEST_P(ByteRangesTest, HoldsWhatWasAddedAndNamesWhatIsMissing) {
  const auto& c = GetParam();
  ByteRanges ranges;
  for (const auto& range : c.added) ranges.Add(range.first, range.end);
  EXPECT_EQ(ranges.Ranges(), c.held);
  EXPECT_EQ(ranges.FromStart(), c.from_start);
  EXPECT_EQ(ranges.Missing(100), c.missing_of_100);
  std::uint64_t missing = 0;
  for (const auto& range : c.missing_of_100) missing += range.Size();
  EXPECT_EQ(ranges.Covered() + missing, 100u) << "every byte is either held or missing";
  // The largest missing range is what a second connection would be given.
  const auto largest = ranges.LargestMissing(100);
  ASSERT_TRUE(largest.has_value());
  for (const auto& range : c.missing_of_100) EXPECT_LE(range.Size(), largest->Size());
}

INSTANTIATE_TEST_SUITE_P(ByteRanges, ByteRangesTest, ::testing::ValuesIn(kRangesCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ByteRangesEdgeTest, CuttingKeepsOnlyWhatLiesBeforeAndAWholeFileMissesNothing) {
  ByteRanges ranges({{0, 10}, {20, 30}, {40, 50}});
  ranges.CutAt(25);
  EXPECT_EQ(ranges.Ranges(), (std::vector<ByteRange>{{0, 10}, {20, 25}}));
  EXPECT_TRUE(ranges.Contains(2, 8));
  EXPECT_FALSE(ranges.Contains(8, 22)) << "the hole between is not held";
  ByteRanges whole({{0, 100}});
  EXPECT_TRUE(whole.Missing(100).empty());
  EXPECT_FALSE(whole.LargestMissing(100).has_value());
}

TEST(ByteRangesEdgeTest, ASpanTakenOutLeavesTheRangesAroundIt) {
  ByteRanges ranges({{0, 30}, {40, 50}});
  ranges.Remove(10, 20);
  EXPECT_EQ(ranges.Ranges(), (std::vector<ByteRange>{{0, 10}, {20, 30}, {40, 50}}));
  ranges.Remove(25, 45);
  EXPECT_EQ(ranges.Ranges(), (std::vector<ByteRange>{{0, 10}, {20, 25}, {45, 50}}));
  EXPECT_EQ(ranges.FromStart(), 10u);
  EXPECT_TRUE(ranges.Overlaps(24, 46));
  EXPECT_FALSE(ranges.Overlaps(25, 45));
  EXPECT_EQ(ranges.FirstFrom(12), 20u);
  EXPECT_EQ(ranges.FirstFrom(22), 22u);
  EXPECT_FALSE(ranges.FirstFrom(50).has_value());
}

const std::string kStateHead =
    "korvela-transfer 1\naddress=http://127.0.0.1:1/image.iso\nsuggested_name=image.iso\netag=\"v1\"\ntotal=1000\n";

TEST(TransferStateRangesTest, TodaysStateStandsForItsRunFromByteZeroAndRangesGoRoundTrip) {
  const auto old = ParseState(kStateHead + "vouched=400\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->on_disk.Empty());
  EXPECT_EQ(old->VouchedRanges().Ranges(), (std::vector<ByteRange>{{0, 400}}));

  TransferState state = *old;
  state.on_disk = ByteRanges({{0, 400}, {600, 700}});
  state.vouched = 400;
  const std::string text = FormatState(state);
  EXPECT_NE(text.find("vouched=400\n"), std::string::npos) << "an older build still reads the run from byte 0";
  const auto back = ParseState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->on_disk, state.on_disk);
  EXPECT_EQ(back->vouched, 400u);
}

TEST(TransferStateRangesTest, RangesThatContradictTheStateAreNotOurs) {
  for (const char* ranges : {"range=0-500\n",                  // says more from byte 0 than vouched
                             "range=0-400\nrange=900-1200\n",  // beyond the total
                             "range=0-400\nrange=700-600\n",   // backwards
                             "range=0-400\nrange=x-9\n"}) {
    EXPECT_FALSE(ParseState(kStateHead + "vouched=400\n" + ranges).has_value()) << ranges;
  }
}

TEST(TransferStateMirrorsTest, TheMirrorsInUseAndLeftOutGoRoundTripAsOutsideInput) {
  TransferState state = *ParseState(kStateHead + "vouched=400\n");
  state.mirrors = {{"https://mirror.example/pub/image.iso", 1}, {"https://user:secret@m2.example/image.iso", 999999}};
  state.left_out = {{"https://bad.example/image.iso", "The mirror was left out: its file has another size."}};
  const std::string text = FormatState(state);
  EXPECT_EQ(text.find("secret"), std::string::npos) << "no password in the state";
  const auto back = ParseState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->mirrors, (std::vector<TransferState::KeptMirror>{{"https://mirror.example/pub/image.iso", 1},
                                                                   {"https://m2.example/image.iso", 999999}}));
  EXPECT_EQ(back->left_out, state.left_out);
  // A line that names no web address, or a priority out of range, is left
  // out; the state still resumes.
  const auto odd = ParseState(kStateHead +
                              "vouched=400\nmirror=1 file:///etc/passwd\nmirror=x https://a.example/i\n"
                              "mirror=1000000 https://b.example/i\nmirror=https://c.example/i\n"
                              "left_out=javascript:alert(1) reason\nmirror=2 https://d.example/i\n");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->mirrors, (std::vector<TransferState::KeptMirror>{{"https://d.example/i", 2}}));
  EXPECT_TRUE(odd->left_out.empty());
}

// The address the navigation set out for goes round trip without a
// password; one that is no web address is dropped and the state still
// resumes, and a state without it (from before it was kept) reads as none.
TEST(TransferStateStartTest, TheNavigationsStartGoesRoundTripAsOutsideInput) {
  TransferState state = *ParseState(kStateHead + "vouched=400\n");
  EXPECT_EQ(state.start_address, "");
  state.start_address = "https://user:secret@download.example/pub/image-Current.iso";
  const std::string text = FormatState(state);
  EXPECT_EQ(text.find("secret"), std::string::npos) << "no password in the state";
  const auto back = ParseState(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->start_address, "https://download.example/pub/image-Current.iso");
  for (const char* odd : {"file:///etc/passwd", "javascript:alert(1)", "not an address"}) {
    const auto read = ParseState(kStateHead + "vouched=400\nstart_address=" + odd + "\n");
    ASSERT_TRUE(read.has_value()) << odd;
    EXPECT_EQ(read->start_address, "") << odd;
  }
}

// The catalogue entry a download is judged against goes round trip; a state
// from before it was kept, or one whose line names no web address, names
// none and still resumes.
TEST(TransferStateVendorTest, TheEntryGoesRoundTripAndAnOldStateNamesNone) {
  const auto old = ParseState(kStateHead + "vouched=400\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->vendor_entry.empty());

  TransferState state = *old;
  state.vendor_entry = "https://www.debian.org/";
  const auto back = ParseState(FormatState(state));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->vendor_entry, "https://www.debian.org/");

  for (const char* line : {"vendor=file:///etc/passwd\n", "vendor=\n", "vendor=javascript:alert(1)\n"}) {
    const auto odd = ParseState(kStateHead + "vouched=400\n" + line);
    ASSERT_TRUE(odd.has_value()) << line;
    EXPECT_TRUE(odd->vendor_entry.empty()) << line;
  }
}

class TransferOldStateTest : public TransferFixture {
 protected:
  TransferOldStateTest() {
    std::string error;
    downloads::InFlightFolder::Open(downloads, error);
  }
  std::string image = test::RandomBytes(1024 * 1024 + 77, 31);
};

TEST_F(TransferOldStateTest, AStateFileWithOnlyAVouchedLengthResumesFromIt) {
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  const std::size_t vouched = 300 * 1024;
  // As a build that kept no ranges left it; the bytes behind the vouched
  // ones never reached the disk for sure.
  test::WriteFile(InFlight() / "image.iso.part", image.substr(0, vouched) + std::string(5000, '\0'));
  test::WriteFile(InFlight() / "image.iso.part.state",
                  "korvela-transfer 1\naddress=" + server.Origin() +
                      "/pub/image.iso\nreferer=http://vendor.example/download.html\nsuggested_name=image.iso\n"
                      "etag=\"v1\"\ntotal=" +
                      std::to_string(image.size()) + "\nvouched=" + std::to_string(vouched) + "\n");
  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  EXPECT_EQ(item->ReceivedBytes(), vouched);
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(vouched) + "-");
}

}  // namespace
}  // namespace korvela::transfer
