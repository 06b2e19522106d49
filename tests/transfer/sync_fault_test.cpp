// A disk that fails to sync (an I/O error, a USB stick pulled): the state
// file never vouches for data that a failed fdatasync left unconfirmed, so
// Resume fetches that data again.
//
// The test program is linked with -Wl,--wrap=fdatasync: every call of the
// transfer library goes through __wrap_fdatasync below, which fails for the
// one file the test names and passes everything else on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/random_bytes.h"
#include "transfer/transfer_state.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace {

// The inode whose syncs fail; 0 for none.
std::atomic<ino_t> failing_inode{0};
std::atomic<int> failed_syncs{0};

}  // namespace

extern "C" int __real_fdatasync(int fd);  // NOLINT(bugprone-reserved-identifier)

extern "C" int __wrap_fdatasync(int fd) {  // NOLINT(bugprone-reserved-identifier)
  struct stat info {};
  const ino_t failing = failing_inode.load();
  if (failing != 0 && fstat(fd, &info) == 0 && info.st_ino == failing) {
    ++failed_syncs;
    errno = EIO;
    return -1;
  }
  return __real_fdatasync(fd);
}

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
namespace fs = std::filesystem;

class TransferSyncFaultTest : public TransferFixture {
 protected:
  ~TransferSyncFaultTest() override { failing_inode = 0; }

  std::uint64_t Vouched() const {
    std::string error;
    const auto in_flight = downloads::InFlightFolder::Open(downloads, error);
    const auto state = in_flight ? ReadState(*in_flight, "image.iso.part") : std::nullopt;
    return state ? state->vouched : 0;
  }

  std::string image = test::RandomBytes(4 * 1024 * 1024 + 5, 19);
};

TEST_F(TransferSyncFaultTest, AFailedSyncAtPauseVouchesForNothingNew) {
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (index == 0) {
      reply.piece = 16 * 1024;
      reply.pause = 20ms;
    }
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  // A checkpoint has vouched for some data, and more has come since.
  ASSERT_TRUE(tasks.RunUntil([&] { return Vouched() > 0; }));
  const auto checkpointed = Vouched();
  ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() > checkpointed + 256 * 1024; }));

  // From now on the disk fails every sync of the part.
  struct stat info {};
  ASSERT_EQ(::stat(item->WritingPath().c_str(), &info), 0);
  failing_inode = info.st_ino;
  const auto vouched = Vouched();
  item->Pause();
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  EXPECT_GT(failed_syncs.load(), 0);
  const auto written = fs::file_size(item->WritingPath());
  EXPECT_GT(written, vouched);
  EXPECT_EQ(Vouched(), vouched) << "the state still vouches for what the last good sync confirmed";

  // Resume trusts only that much and fetches the rest again.
  failing_inode = 0;
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=" + std::to_string(vouched) + "-");
}

}  // namespace
}  // namespace korvela::transfer
