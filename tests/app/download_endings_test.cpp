// What the desktop is told of downloads: each ending once with its verdict,
// and the session's inhibitor held exactly while a download runs.

#include "app/download_endings.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvela::app {
namespace {

using downloads::ChecksumVerdict;

struct EndingCase {
  const char* name;
  ChecksumVerdict verdict;  // for a completed download
  bool fail;
  const char* title;
  const char* body;
};

class EndingTextTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndingTextTest, SaysTheFileAndItsVerdict) {
  const auto& c = GetParam();
  downloads::DownloadList list("/downloads");
  std::vector<DownloadEnding> told;
  DownloadEndings endings(list, [&](const DownloadEnding& ending) { told.push_back(ending); });
  auto item = list.Add("https://cdimage.debian.org/debian-12.8.0-amd64-netinst.iso");
  item->SetTarget("/downloads/debian-12.8.0-amd64-netinst.iso");
  item->MarkRunning();
  ASSERT_TRUE(told.empty()) << "no notice for a step";
  if (c.fail) {
    item->Fail("The server stopped answering.");
  } else {
    item->Complete("/downloads/debian-12.8.0-amd64-netinst.iso");
    EXPECT_TRUE(told.empty()) << "no notice before the verdict";
    downloads::ChecksumCheck check;
    check.verdict = c.verdict;
    item->SetChecksum(check);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, item->Id());
  EXPECT_EQ(told[0].title, c.title);
  EXPECT_EQ(told[0].body, c.body);
  // Later changes to the row tell nothing again.
  item->SetNote("a note");
  EXPECT_EQ(told.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingTextTest,
    ::testing::Values(EndingCase{"verified", ChecksumVerdict::Verified, false, "Download finished",
                                 "debian-12.8.0-amd64-netinst.iso: SHA-256 verified"},
                      EndingCase{"mismatch", ChecksumVerdict::Mismatch, false, "Download finished",
                                 "debian-12.8.0-amd64-netinst.iso: SHA-256 does not match"},
                      EndingCase{"not_found", ChecksumVerdict::NotFound, false, "Download finished",
                                 "debian-12.8.0-amd64-netinst.iso: no published checksum was found"},
                      EndingCase{"failed", ChecksumVerdict::Pending, true, "Download failed",
                                 "debian-12.8.0-amd64-netinst.iso: The server stopped answering."}),
    [](const ::testing::TestParamInfo<EndingCase>& param_info) { return std::string(param_info.param.name); });

TEST(DownloadEndings, AnEarlierRunsEndedDownloadsAndCancelsTellNothing) {
  downloads::DownloadList list("/downloads");
  auto earlier = list.Add("https://a.example/old.iso");
  earlier->Fail("old failure");
  std::vector<DownloadEnding> told;
  DownloadEndings endings(list, [&](const DownloadEnding& ending) { told.push_back(ending); });
  earlier->SetNote("shown again");
  auto cancelled = list.Add("https://a.example/new.iso");
  cancelled->MarkRunning();
  cancelled->MarkCancelled();
  EXPECT_TRUE(told.empty());
}

TEST(DownloadEndings, ADownloadListedAsFailedIsTold) {
  downloads::DownloadList list("/downloads");
  std::vector<DownloadEnding> told;
  DownloadEndings endings(list, [&](const DownloadEnding& ending) { told.push_back(ending); });
  auto item = list.Add("https://a.example/ProPlus2021Retail.img");
  item->SetTarget("/downloads/ProPlus2021Retail.img");
  item->Fail("The download could not start.");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].body, "ProPlus2021Retail.img: The download could not start.");
}

TEST(DownloadSuspendGuard, HeldWhileAnyDownloadRunsAndReleasedWhenNoneDoes) {
  downloads::DownloadList list("/downloads");
  int taken = 0, released = 0;
  DownloadSuspendGuard guard(list, [&]() -> std::function<void()> {
    ++taken;
    return [&] { ++released; };
  });
  EXPECT_FALSE(guard.Held());
  auto first = list.Add("https://a.example/one.iso");
  auto second = list.Add("https://a.example/two.iso");
  first->MarkRunning();
  second->MarkRunning();
  EXPECT_EQ(taken, 1) << "one inhibitor for every running download";
  first->MarkPaused("paused");
  EXPECT_EQ(released, 0) << "the second still runs";
  second->Complete("/downloads/two.iso");
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(guard.Held());
  first->MarkRunning();
  EXPECT_EQ(taken, 2);
}

TEST(DownloadSuspendGuard, AnInhibitorThatCouldNotBeTakenIsAskedForAgainAndOneHeldGoesWithTheGuard) {
  downloads::DownloadList list("/downloads");
  int asked = 0, released = 0;
  auto item = list.Add("https://a.example/one.iso");
  {
    DownloadSuspendGuard guard(list, [&]() -> std::function<void()> {
      // The first time the session refuses.
      if (++asked == 1) return {};
      return [&] { ++released; };
    });
    item->MarkRunning();
    EXPECT_FALSE(guard.Held());
    item->SetNote("a change");
    EXPECT_TRUE(guard.Held());
  }
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace korvela::app
