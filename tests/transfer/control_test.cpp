// Pause, Resume and Cancel of our own transfers, as the downloads window's
// buttons call them.

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
namespace fs = std::filesystem;

// The first answer sends 60 % and then holds the connection, so the
// download is running when the test presses a button.
class TransferControlTest : public TransferFixture {
 protected:
  TransferControlTest()
      : server([this](const test::SeenRequest& request, int index) {
          Reply reply = RangeReply(request, image, "\"v1\"");
          if (index == 0) reply.stall_after = cut;
          return reply;
        }) {}

  std::shared_ptr<downloads::DownloadItem> StartAndWaitForData(TransferManager& manager) {
    auto item = manager.Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
    EXPECT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() >= cut; }));
    return item;
  }

  std::string image = test::RandomBytes(1024 * 1024 + 77, 11);
  std::size_t cut = image.size() * 6 / 10;
  ScriptedServer server;
};

TEST_F(TransferControlTest, PauseKeepsThePartAndResumeContinuesIt) {
  auto manager = Manager();
  auto item = StartAndWaitForData(*manager);
  ASSERT_TRUE(item->CanPause());
  item->Pause();
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  EXPECT_EQ(item->Note(), "") << "paused by the user, nothing to explain";
  EXPECT_TRUE(item->CanResume());
  EXPECT_EQ(InFlightNames(), (std::vector<std::string>{"image.iso.part", "image.iso.part.state"}));
  EXPECT_EQ(fs::file_size(InFlight() / "image.iso.part"), cut);
  // Nothing more is fetched while it is paused.
  tasks.RunFor(300ms);
  EXPECT_EQ(server.Requests().size(), 1u);

  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_TRUE(InFlightNames().empty());
}

// Every transfer's data moves on the one pump thread of the program: a
// download that stalls, and the user's pause of it, hold up no other.
TEST_F(TransferControlTest, AStalledDownloadAndItsPauseHoldUpNoOtherOnThePump) {
  ScriptedServer flowing([&](const test::SeenRequest& request, int) {
    Reply reply = RangeReply(request, image, "\"v2\"");
    // About 2.6 s in all: still coming when the other one has paused.
    reply.piece = 8 * 1024;
    reply.pause = 20ms;
    return reply;
  });
  auto manager = Manager();
  auto stalled = StartAndWaitForData(*manager);
  auto other = manager->Start(Request(flowing.Origin() + "/pub/other.iso", "other.iso"), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return other->ReceivedBytes() > 0; }));
  stalled->Pause();
  ASSERT_TRUE(WaitFor(stalled, DownloadState::Paused));
  EXPECT_EQ(other->State(), DownloadState::Running) << "the other goes on while this one stops";
  ASSERT_TRUE(WaitFor(other, DownloadState::Completed)) << other->Note() << other->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "other.iso") == image);
  stalled->Resume();
  ASSERT_TRUE(WaitFor(stalled, DownloadState::Completed)) << stalled->Note() << stalled->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
}

// Cancel while the data comes, or after a pause: either way nothing is
// left, and the name is free for the next download.
class TransferCancelTest : public TransferControlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TransferCancelTest, RemovesThePartAndItsStateAndFreesTheName) {
  const bool paused_first = GetParam();
  auto manager = Manager();
  auto item = StartAndWaitForData(*manager);
  if (paused_first) {
    item->Pause();
    ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  }
  item->Cancel();
  ASSERT_TRUE(WaitFor(item, DownloadState::Cancelled));
  EXPECT_TRUE(InFlightNames().empty());
  EXPECT_FALSE(fs::exists(downloads / "image.iso"));
  EXPECT_FALSE(item->CanResume());

  auto again = manager->Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
  EXPECT_EQ(again->TargetPath(), downloads / "image.iso");
  ASSERT_TRUE(WaitFor(again, DownloadState::Completed)) << again->FailureReason();
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image);
}

INSTANTIATE_TEST_SUITE_P(TransferCancel, TransferCancelTest, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "WhilePaused" : "WhileRunning"; });

}  // namespace
}  // namespace korvela::transfer
