// How often a transfer reports to the GUI thread: a sum now and then, never
// once per piece that the network delivers.

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;

class TransferProgressTest : public TransferFixture {};

TEST_F(TransferProgressTest, ReportsAreSumsAtMostEveryTenthOfASecond) {
  // 2 MiB in 512 pieces of 4 KiB, 2 ms apart: about a second of trickle.
  const std::string image = test::RandomBytes(2 * 1024 * 1024, 15);
  ScriptedServer server([&](const test::SeenRequest& request, int) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    reply.piece = 4096;
    reply.pause = 2ms;
    return reply;
  });
  int reports = 0;
  std::uint64_t reported_bytes = 0;
  std::uint64_t last_received = 0;
  list.signal_received().connect([&](const std::shared_ptr<downloads::DownloadItem>& changed) {
    ++reports;
    reported_bytes += changed->ReceivedBytes() - last_received;
    last_received = changed->ReceivedBytes();
  });
  auto manager = Manager();
  const auto begin = std::chrono::steady_clock::now();
  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason();
  const auto elapsed = std::chrono::steady_clock::now() - begin;

  EXPECT_EQ(reported_bytes, image.size()) << "every byte is reported, in sums";
  EXPECT_GE(reports, 2) << "progress is shown while the data comes";
  // One report per 100 ms at most, and a last one with the rest.
  EXPECT_LE(reports, elapsed / 100ms + 2)
      << reports << " reports in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
      << " ms for 512 pieces";
}

}  // namespace
}  // namespace korvela::transfer
