// Downloads into a folder with too little room: a known size is refused
// before anything is written, and a disk that fills up mid-transfer pauses
// the download with its data intact.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/random_bytes.h"
#include "transfer/transfer_texts.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using downloads::DownloadState;
namespace fs = std::filesystem;

// A download folder on a 1 MiB file system of its own (tmpfs); mounting one
// needs root, so the tests are skipped otherwise.
class TransferSpaceTest : public TransferFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
    }
    mounted = true;
    list.SetFolder(small / "Downloads");
  }
  void TearDown() override {
    if (mounted) umount2(small.c_str(), MNT_DETACH);
  }
  void Grow() { ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0) << std::strerror(errno); }
  fs::path Folder() const { return small / "Downloads"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder() / downloads::kInFlightFolderName)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path small = dir.path() / "small";
  bool mounted = false;
  std::string image = test::RandomBytes(3 * 1024 * 1024, 14);
};

TEST_F(TransferSpaceTest, AKnownSizeThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused)) << item->FailureReason();
  EXPECT_EQ(item->Note().rfind("Not enough free space: 3.1 MB needed, ", 0), 0u) << item->Note();
  EXPECT_NE(item->Note().find(" free"), std::string::npos);
  EXPECT_TRUE(Names().empty()) << "nothing was written";
  EXPECT_FALSE(fs::exists(Folder() / "image.iso"));

  // Once there is room, Resume fetches it.
  Grow();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(Folder() / "image.iso") == image);
}

TEST_F(TransferSpaceTest, AFolderThatFillsUpMidTransferPausesTheDownloadWithItsDataKept) {
  // Without an announced size nothing can be checked or reserved first.
  ScriptedServer server([&](const test::SeenRequest& request, int) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    reply.announce_length = reply.status != 200;
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused)) << item->FailureReason();
  EXPECT_EQ(item->Note(), WriteFailureReason(ENOSPC));
  EXPECT_TRUE(item->CanResume());
  const std::string part = test::ReadFile(item->WritingPath());
  EXPECT_GT(part.size(), 0u);
  EXPECT_TRUE(part == image.substr(0, part.size())) << "what was written is intact";

  Grow();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(Folder() / "image.iso") == image);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(part.size()) + "-") << "nothing fetched twice";
}

}  // namespace
}  // namespace korvela::transfer
