#include "downloads/download_item.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloads/download_list.h"

namespace korvela::downloads {
namespace {

// What the list told its subscribers, one letter per signal: "c" changed,
// "r" received.
struct Heard {
  explicit Heard(DownloadList& list) {
    list.signal_changed().connect([this](const auto&) { log += 'c'; });
    list.signal_received().connect([this](const auto&) { log += 'r'; });
  }
  std::string log;
};

TEST(DownloadItemNotifies, EverySetterThatChangesSomethingTellsTheListAndNoOtherDoes) {
  DownloadList list;
  Heard heard(list);
  auto item = list.Add("https://vendor.example/a.iso");

  item->SetTarget("/tmp/a.iso");
  item->SetSuggestedName("a.iso");
  item->SetNote("Reconnecting...");
  item->MarkPaused("Paused by you");
  EXPECT_EQ(heard.log, "cccc");

  // The same values again change nothing a window shows.
  item->SetTarget("/tmp/a.iso");
  item->SetSuggestedName("a.iso");
  item->MarkPaused("Paused by you");
  EXPECT_EQ(heard.log, "cccc");

  // Wiring is not shown; new data is a progress report.
  item->SetPauseHandler([] {});
  item->MarkRunning();
  item->AddReceived(10, DownloadItem::Clock::now());
  EXPECT_EQ(heard.log,
            "ccccc"
            "rc")
      << "the first report of a download is passed on at once";
}

TEST(DownloadItemNotifies, ABatchIsHeardOnceAtItsEndWithEverythingInIt) {
  DownloadList list;
  auto item = list.Add("https://vendor.example/a.iso");
  Heard heard(list);
  std::vector<std::pair<std::string, std::string>> seen;  // what each change showed: name, writing path
  list.signal_changed().connect([&](const std::shared_ptr<DownloadItem>& changed) {
    seen.emplace_back(changed->SuggestedName(), changed->WritingPath().string());
  });
  {
    DownloadItem::Batch batch(*item);
    item->SetTarget("/tmp/a.iso");
    {
      DownloadItem::Batch inner(*item);
      item->SetSuggestedName("a.iso");
    }
    EXPECT_TRUE(seen.empty()) << "an inner batch holds nothing back of its own";
    item->SetWritingPath("/tmp/.inflight/a.iso.part");
    item->AddReceived(5, DownloadItem::Clock::now());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>("a.iso", "/tmp/.inflight/a.iso.part")));
  EXPECT_EQ(heard.log, "rc") << "the data in the batch still reaches those that follow the data";

  // A batch with nothing in it says nothing.
  { DownloadItem::Batch batch(*item); }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(DownloadItemNotifies, AnItemThatOutlivesItsListTellsNobody) {
  std::shared_ptr<DownloadItem> item;
  {
    DownloadList list;
    item = list.Add("https://vendor.example/a.iso");
  }
  // A worker's task may still hold the item when the list has gone.
  item->SetNote("late");
  item->AddReceived(1, DownloadItem::Clock::now());
  item->Fail("late");
  EXPECT_EQ(item->State(), DownloadState::Failed);
}

TEST(DownloadItemCounts, TheRunFromTheStartFollowsOrderedDataAndStopsAtAGap) {
  DownloadItem item(1, "u");
  const auto now = DownloadItem::Clock::now();
  item.AddReceived(100, now);
  EXPECT_EQ(item.ContiguousBytes(), 100u);

  // Data further on arrived first: the run from the start stops at the gap.
  item.SetContiguousBytes(60);
  item.AddReceived(50, now);
  EXPECT_EQ(item.ReceivedBytes(), 150u);
  EXPECT_EQ(item.ContiguousBytes(), 60u) << "bytes after a gap are not part of the run from the start";
  item.SetContiguousBytes(1000);
  EXPECT_EQ(item.ContiguousBytes(), 150u) << "never more than what was received";

  // Resumed at an offset: the bytes before it are on disk without a gap.
  item.RestartAt(40);
  EXPECT_EQ(item.ReceivedBytes(), 40u);
  EXPECT_EQ(item.ContiguousBytes(), 40u);
  item.SetContiguousBytes(10);
  item.Complete("/tmp/a.iso");
  EXPECT_EQ(item.ContiguousBytes(), 40u) << "a complete file has no gap";
}

struct StageCase {
  const char* name;
  void (*reach)(DownloadItem&);
  DownloadStage stage;
};

class DownloadItemStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(DownloadItemStage, FollowsTheStateAndTheCheck) {
  DownloadItem item(1, "u");
  GetParam().reach(item);
  EXPECT_EQ(item.Stage(), GetParam().stage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadItemStage,
    ::testing::Values(StageCase{"New", [](DownloadItem&) {}, DownloadStage::Downloading},
                      StageCase{"Waiting", [](DownloadItem& i) { i.MarkWaiting(); }, DownloadStage::Waiting},
                      StageCase{"Paused", [](DownloadItem& i) { i.MarkPaused(); }, DownloadStage::Paused},
                      StageCase{"CompleteUnchecked", [](DownloadItem& i) { i.Complete("/tmp/a.iso"); },
                                DownloadStage::Verifying},
                      StageCase{"CompleteChecked",
                                [](DownloadItem& i) {
                                  i.Complete("/tmp/a.iso");
                                  i.SetChecksum({ChecksumVerdict::NotFound, "", "", ""});
                                },
                                DownloadStage::Done},
                      StageCase{"Failed", [](DownloadItem& i) { i.Fail("no"); }, DownloadStage::Failed},
                      StageCase{"Cancelled", [](DownloadItem& i) { i.MarkCancelled(); }, DownloadStage::Cancelled}),
    [](const ::testing::TestParamInfo<StageCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace korvela::downloads
