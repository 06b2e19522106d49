#include "downloads/downloads.h"

#include <gtest/gtest.h>

#include <vector>

#include "downloads/download_naming.h"
#include "downloads/download_permission.h"
#include "downloads/inflight_folder.h"
#include "support/temp_dir.h"

namespace korvela::downloads {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct NameCase {
  const char* suggested;
  const char* safe;
};

class SafeDownloadNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeDownloadNameTest, KeepsTheNameInsideTheFolder) {
  EXPECT_EQ(SafeDownloadName(GetParam().suggested), GetParam().safe);
}

INSTANTIATE_TEST_SUITE_P(Cases, SafeDownloadNameTest,
                         ::testing::Values(NameCase{"ubuntu-24.04-desktop-amd64.iso", "ubuntu-24.04-desktop-amd64.iso"},
                                           NameCase{"../../x", "x"}, NameCase{"/etc/passwd", "passwd"},
                                           NameCase{"..\\..\\win.iso", "win.iso"}, NameCase{".bashrc", "bashrc"},
                                           NameCase{"...", "download"}, NameCase{"", "download"},
                                           NameCase{"..", "download"}, NameCase{"a\nb\tc\x7f.iso", "abc.iso"},
                                           NameCase{"  spaced name.iso  ", "spaced name.iso"},
                                           NameCase{"trailing dot.", "trailing dot"},
                                           NameCase{"Año nuevo.img", "Año nuevo.img"}));

TEST(SafeDownloadName, LongNamesAreCutOnACharacterBoundaryKeepingTheExtension) {
  const std::string long_ascii = std::string(300, 'a') + ".iso";
  const std::string cut = SafeDownloadName(long_ascii);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut.substr(196), ".iso");

  std::string long_utf8;
  for (int i = 0; i < 150; ++i) long_utf8 += "ñ";  // two bytes each
  const std::string cut_utf8 = SafeDownloadName(long_utf8);
  EXPECT_LE(cut_utf8.size(), 200u);
  EXPECT_EQ(cut_utf8.size() % 2, 0u) << "no character is cut in half";
}

TEST(UniqueDownloadPath, SkipsExistingPartialAndReservedNames) {
  test::TempDir folder;
  EXPECT_EQ(UniqueDownloadPath(folder.path(), "image.iso", {}), folder.path() / "image.iso");
  test::WriteFile(folder.path() / "image.iso", "first");
  EXPECT_EQ(UniqueDownloadPath(folder.path(), "image.iso", {}), folder.path() / "image (1).iso");
  fs::create_directory(folder.path() / kInFlightFolderName);
  test::WriteFile(folder.path() / kInFlightFolderName / "image (1).iso.part", "running");
  std::set<fs::path> reserved{folder.path() / "image (2).iso"};
  EXPECT_EQ(UniqueDownloadPath(folder.path(), "image.iso", reserved), folder.path() / "image (3).iso");
  EXPECT_EQ(UniqueDownloadPath(folder.path(), "README", {}), folder.path() / "README");
  test::WriteFile(folder.path() / "README", "x");
  EXPECT_EQ(UniqueDownloadPath(folder.path(), "README", {}), folder.path() / "README (1)");
  EXPECT_EQ(PartialDownloadPath(folder.path() / "image.iso"), folder.path() / kInFlightFolderName / "image.iso.part");
}

TEST(DownloadList, ReservedTargetsAreNotHandedOutTwice) {
  test::TempDir folder;
  DownloadList list(folder.path());
  const auto first = list.ReserveTarget("same.iso");
  const auto second = list.ReserveTarget("same.iso");
  EXPECT_EQ(first, folder.path() / "same.iso");
  EXPECT_EQ(second, folder.path() / "same (1).iso");
  list.ReleaseTarget(first);
  EXPECT_EQ(list.ReserveTarget("same.iso"), first);
  EXPECT_EQ(list.ReserveTarget("../escape.iso"), folder.path() / "escape.iso");
}

TEST(DownloadItem, ProgressSpeedAndTimeLeft) {
  DownloadItem item(1, "http://example.invalid/a.iso");
  EXPECT_FALSE(item.Progress().has_value()) << "unknown total";
  item.SetTotalBytes(10'000'000);
  const auto start = DownloadItem::Clock::now();
  item.AddReceived(1'000'000, start);
  item.AddReceived(1'000'000, start + 1s);
  EXPECT_DOUBLE_EQ(*item.Progress(), 0.2);
  EXPECT_DOUBLE_EQ(item.BytesPerSecond(), 1'000'000.0);
  EXPECT_EQ(item.TimeLeft(), std::chrono::seconds(8));

  // Old samples fall out of the window, so the speed follows the recent rate.
  item.AddReceived(4'000'000, start + 5s);
  item.AddReceived(2'000'000, start + 6s);
  EXPECT_DOUBLE_EQ(item.BytesPerSecond(), 2'000'000.0);

  item.Complete("/tmp/a.iso");
  EXPECT_EQ(item.State(), DownloadState::Completed);
  EXPECT_DOUBLE_EQ(*item.Progress(), 1.0);
  EXPECT_EQ(item.BytesPerSecond(), 0.0);
  item.Fail("late error");
  EXPECT_EQ(item.State(), DownloadState::Completed) << "a finished download stays finished";
}

TEST(DownloadItem, TheTimeLeftForAnAbsurdSizeIsClampedNotOverflowed) {
  // A server may announce any size up to 2^64 - 1 bytes.
  const auto start = DownloadItem::Clock::now();
  for (const std::uint64_t total : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    DownloadItem item(1, "http://example.invalid/a.iso");
    item.SetTotalBytes(total);
    item.AddReceived(1, start);
    item.AddReceived(2, start + 2s);  // a byte a second
    ASSERT_TRUE(item.TimeLeft().has_value());
    EXPECT_EQ(*item.TimeLeft(), DownloadItem::kMaxTimeLeft) << total;
  }
}

TEST(DownloadItem, CancelReachesTheEngineOnlyWhileRunning) {
  DownloadItem item(1, "u");
  int cancels = 0;
  item.SetCancelHandler([&] { ++cancels; });
  item.Cancel();
  EXPECT_EQ(cancels, 1);
  item.MarkCancelled();
  item.Cancel();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(item.State(), DownloadState::Cancelled);
}

TEST(DownloadList, ProgressReportsAreThrottledStateChangesAreNot) {
  DownloadList list;
  int added = 0, changed = 0;
  list.signal_added().connect([&](const auto&) { ++added; });
  list.signal_changed().connect([&](const auto&) { ++changed; });
  auto item = list.Add("u");
  EXPECT_EQ(added, 1);
  for (int i = 0; i < 1000; ++i) item->AddReceived(1, DownloadItem::Clock::now());
  EXPECT_LE(changed, 2) << "a burst of progress reports is passed on at most once per interval";
  const int before = changed;
  for (int i = 0; i < 3; ++i) item->SetNote("Reconnecting (try " + std::to_string(i + 1) + ")...");
  EXPECT_EQ(changed, before + 3);
}

TEST(DownloadList, OneDownloadsProgressDoesNotHoldBackAnothers) {
  DownloadList list;
  std::vector<std::uint64_t> refreshed;
  list.signal_changed().connect([&](const auto& changed_item) { refreshed.push_back(changed_item->Id()); });
  auto fast = list.Add("fast");
  auto slow = list.Add("slow");
  fast->AddReceived(1, DownloadItem::Clock::now());
  slow->AddReceived(1, DownloadItem::Clock::now());
  EXPECT_EQ(refreshed, (std::vector<std::uint64_t>{fast->Id(), slow->Id()}));
}

TEST(FormatBytes, Units) {
  EXPECT_EQ(FormatBytes(12), "12 bytes");
  EXPECT_EQ(FormatBytes(980'000), "980 kB");
  EXPECT_EQ(FormatBytes(1'500'000), "1.5 MB");
  EXPECT_EQ(FormatBytes(4'700'000'000ULL), "4.70 GB");
}

TEST(DownloadPermission, APageStartsOneDownloadByItselfAndWhatTheUserAskedForAlways) {
  DownloadPermission permission;
  permission.UserOpenedPage();
  EXPECT_TRUE(permission.MayStart("https://a.example/1.iso")) << "the page's first one";
  for (int i = 2; i <= 10; ++i) {
    EXPECT_FALSE(permission.MayStart("https://a.example/" + std::to_string(i) + ".iso"));
  }
  permission.UserAsked("https://a.example/clicked.iso");
  EXPECT_TRUE(permission.MayStart("https://a.example/clicked.iso"));
  EXPECT_FALSE(permission.MayStart("https://a.example/clicked.iso")) << "one click, one download";
  permission.UserOpenedPage();
  EXPECT_TRUE(permission.MayStart("https://b.example/next-page.iso"));
}

}  // namespace
}  // namespace korvela::downloads
