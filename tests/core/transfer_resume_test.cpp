// Our own transfers against servers that drop, ignore ranges, change the
// file under them or lie about the range they send: the finished file is
// always byte for byte the server's.

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using browser::DownloadState;
namespace fs = std::filesystem;

class TransferResumeTest : public TransferFixture {
 protected:
  std::string image = test::RandomBytes(2 * 1024 * 1024 + 123, 7);
  std::size_t cut = image.size() * 6 / 10;
};

TEST_F(TransferResumeTest, ADropAtSixtyPercentIsResumedWithOneRangedRequest) {
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (index == 0) reply.cut_after = cut;
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/pub/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << " / " << item->Note();

  EXPECT_EQ(item->TargetPath(), downloads / "image.iso");
  EXPECT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "the file is byte for byte the server's";
  EXPECT_EQ(item->ReceivedBytes(), image.size());
  EXPECT_EQ(item->TotalBytes(), image.size());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), "");
  EXPECT_EQ(requests[0].Header("Referer"), "https://vendor.example/download.html");
  EXPECT_EQ(requests[0].Header("User-Agent"), "KorvelaTest/1.0");
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(cut) + "-") << "continues where the data ended";
  EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
  EXPECT_EQ(notes, std::vector<std::string>{"Reconnecting (try 1)..."});
  EXPECT_TRUE(InFlightNames().empty()) << "neither the part nor its state is left";
}

}  // namespace
}  // namespace korvela::transfer
