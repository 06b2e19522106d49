// Two windows of the program over one download folder (the theme switch
// starts the new one before the old one closes), and one folder reached by
// two paths: a part that one of them downloads into is never resumed,
// truncated or removed by the other, which lists it as in use until it is
// free again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "support/random_bytes.h"
#include "transfer/transfer_state.h"
#include "transfer/transfer_texts.h"
#include "transfer_test_server.h"
#include "kill_helper_process.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadItem;
using downloads::DownloadList;
using downloads::DownloadState;
namespace fs = std::filesystem;

class TransferOwnershipTest : public TransferFixture {
 protected:
  // A download stays running, reconnecting, until the test moves on.
  TransferOwnershipTest() { options.give_up_after = 60s; }

  std::string image = test::RandomBytes(2 * 1024 * 1024 + 31, 17);
  // Under /a/ the first answer breaks off at 30 %, and the rest is refused
  // with 503 until the test lets it through, then trickles. A test that
  // holds the rest back gets one answer of 128 KiB, then 503 again until it
  // releases the rest, so the download is still running whatever the
  // machine's load. Under /b/ the file comes at once.
  std::atomic<bool> let_through{false};
  std::atomic<bool> release{true};
  std::atomic<int> through{0};
  ScriptedServer server{[this](const test::SeenRequest& request, int) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (request.path.rfind("/a/", 0) != 0) return reply;
    if (request.Header("Range").empty()) {
      reply.cut_after = image.size() * 3 / 10;
    } else if (!let_through || (!release && through++ > 0)) {
      reply = StatusReply(503);
    } else {
      if (!release) reply.cut_after = 128 * 1024;
      reply.piece = 16 * 1024;
      reply.pause = 20ms;
    }
    return reply;
  }};

  std::optional<TransferState> State() const {
    std::string error;
    const auto in_flight = downloads::InFlightFolder::Open(downloads, error);
    return in_flight ? ReadState(*in_flight, "image.iso.part") : std::nullopt;
  }

  // The row is in use by another window: it says so and offers nothing that
  // would touch the part.
  static void ExpectInUse(const DownloadItem& row) {
    EXPECT_EQ(row.State(), DownloadState::Paused);
    EXPECT_EQ(row.Note(), kInUseNote);
    EXPECT_FALSE(row.CanResume());
    EXPECT_FALSE(row.CanPause());
    EXPECT_FALSE(row.CanCancel());
  }
};

TEST_F(TransferOwnershipTest, ASecondWindowLeavesTheFirstOnesPartAloneUntilItIsFree) {
  auto first = Manager();
  auto downloading = first->Start(Request(server.Origin() + "/a/image.iso"), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return downloading->ReceivedBytes() > 64 * 1024; }));
  ASSERT_TRUE(tasks.RunUntil([&] { return State() && State()->vouched > 0; }));

  // The second window, over the same folder.
  DownloadList second_list(downloads);
  TransferManager second(second_list, tasks.Poster(), options);
  second.RestoreUnfinished();
  ASSERT_EQ(second_list.Items().size(), 1u);
  auto row = second_list.Items().front();
  ExpectInUse(*row);
  row->Cancel();
  row->Resume();
  tasks.RunFor(300ms);
  // The first window's checkpoints go on meanwhile: the state's temporary
  // file of one may be there for a moment.
  auto names = InFlightNames();
  std::erase(names, "image.iso.part.state.new");
  EXPECT_EQ(names, (std::vector<std::string>{"image.iso.part", "image.iso.part.state"})) << "nothing removed";
  EXPECT_EQ(downloading->State(), DownloadState::Running);

  // A new download of that name in the second window does not take it up.
  auto fresh = second.Start(Request(server.Origin() + "/b/image.iso"), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return fresh->State() == DownloadState::Completed; })) << fresh->Note();
  EXPECT_EQ(fresh->TargetPath(), downloads / "image (1).iso");
  EXPECT_TRUE(test::ReadFile(fresh->TargetPath()) == image);
  for (const auto& request : server.Requests()) {
    if (request.path == "/b/image.iso") {
      EXPECT_EQ(request.Header("Range"), "") << "nothing of the part is asked for";
    }
  }

  // The first window pauses: the second may now go on from what it left.
  downloading->Pause();
  ASSERT_TRUE(WaitFor(downloading, DownloadState::Paused));
  ASSERT_TRUE(tasks.RunUntil([&] { return row->CanResume(); }, 5s)) << row->Note();
  const auto left = State();
  ASSERT_TRUE(left);
  EXPECT_EQ(row->ReceivedBytes(), left->vouched);
  EXPECT_TRUE(row->CanCancel());

  // Both rows can be resumed now; the one that starts first owns the part,
  // and the other's Resume leaves it alone while it writes (the rest held
  // back until then: a trickle finished early would leave no part to find).
  release = false;
  let_through = true;
  downloading->Resume();
  ASSERT_TRUE(tasks.RunUntil([&] { return downloading->State() == DownloadState::Running; }));
  const auto before = downloading->ReceivedBytes();
  ASSERT_TRUE(tasks.RunUntil([&] { return downloading->ReceivedBytes() > before; }));
  row->Resume();
  ASSERT_TRUE(tasks.RunUntil([&] { return row->Note() == kInUseNote; }, 5s)) << row->Note();
  ExpectInUse(*row);
  release = true;
  ASSERT_TRUE(WaitFor(downloading, DownloadState::Completed)) << downloading->Note() << downloading->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "never truncated under the writer";

  // Once the part is gone, the second window's row ends.
  ASSERT_TRUE(tasks.RunUntil([&] { return row->State() == DownloadState::Cancelled; }, 5s));
  EXPECT_FALSE(row->CanResume());
}

TEST_F(TransferOwnershipTest, APartThatAnotherProcessWritesIsInUseUntilThatProcessEnds) {
  const std::string address = server.Origin() + "/a/image.iso";
  const std::string folder = downloads.string();
  test::KillHelperProcess helper({address, folder});
  ASSERT_TRUE(helper.Started());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Until its state vouches for the data it holds before the stall.
  const auto vouched = [&] { return State() ? State()->vouched : 0; };
  while (vouched() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GT(vouched(), 0u) << "the helper never got so far";

  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto row = list.Items().front();
  ExpectInUse(*row);
  row->Cancel();
  tasks.RunFor(200ms);
  EXPECT_EQ(InFlightNames(), (std::vector<std::string>{"image.iso.part", "image.iso.part.state"}));

  // The other process ends (killed: its lock goes with it).
  let_through = true;
  helper.Kill();
  ASSERT_TRUE(tasks.RunUntil([&] { return row->CanResume(); }, 5s)) << row->Note();
  EXPECT_EQ(row->Note(), kLetGoNote);
  row->Resume();
  ASSERT_TRUE(WaitFor(row, DownloadState::Completed)) << row->Note() << row->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
}

TEST_F(TransferOwnershipTest, TheSameFolderReachedThroughASymlinkIsNotListedTwice) {
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/a/image.iso"), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() > 64 * 1024; }));

  const fs::path link = dir.path() / "Downloads-link";
  fs::create_directory_symlink(downloads, link);
  list.SetFolder(link);
  manager->RestoreUnfinished();
  EXPECT_EQ(list.Items().size(), 1u) << "the running download is the only row of its part";
  EXPECT_EQ(item->State(), DownloadState::Running);
  item->Cancel();
  ASSERT_TRUE(WaitFor(item, DownloadState::Cancelled));
  EXPECT_TRUE(InFlightNames().empty());
}

}  // namespace
}  // namespace korvela::transfer
