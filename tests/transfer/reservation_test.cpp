// The disk space a download holds: an announced size is checked once, but
// reserved only a step ahead of the data, and a paused or restored download
// holds its data and nothing more.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "support/random_bytes.h"
#include "transfer/part_file.h"
#include "transfer/transfer_state.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
namespace fs = std::filesystem;

constexpr std::uint64_t kStep = 256 * 1024;
constexpr std::uint64_t kBlock = 4096;

// The bytes of disk the file holds, its data and what is reserved behind it.
std::uint64_t HeldBytes(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// The blocks of that much data, and a few for the file system's own records
// of where they are.
std::uint64_t RoundedUp(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock + 4 * kBlock; }

class TransferReservationTest : public TransferFixture {
 protected:
  void SetUp() override {
    options.reserve_step = kStep;
    // The temporary folder's file system must reserve blocks at all.
    fs::create_directories(downloads);
    const fs::path probe = downloads / "probe";
    core::UniqueFd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const bool reserves = fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0 && HeldBytes(probe) >= (1 << 20);
    fd.Reset();
    fs::remove(probe);
    if (!reserves) GTEST_SKIP() << "the temporary folder's file system reserves no blocks";
  }

  std::string image = test::RandomBytes(8 * 1024 * 1024 + 77, 21);
};

TEST_F(TransferReservationTest, AnAnnouncedSizeIsReservedAStepAheadOfTheDataAndGivenBackOnPause) {
  // The first answer announces 8 MiB and trickles.
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (index == 0) {
      reply.piece = 16 * 1024;
      reply.pause = 5ms;
    }
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(tasks.RunUntil([&] { return !item->WritingPath().empty() && item->ReceivedBytes() > 0; }));
  // At the start: a step, not the announced size.
  EXPECT_LE(HeldBytes(item->WritingPath()), RoundedUp(item->ReceivedBytes() + PartFile::kBufferBytes + kStep));

  ASSERT_TRUE(tasks.RunUntil([&] { return item->ReceivedBytes() >= 2 * 1024 * 1024; }));
  const std::uint64_t held = HeldBytes(item->WritingPath());
  const std::uint64_t written = fs::file_size(item->WritingPath());
  EXPECT_LE(held, RoundedUp(written + PartFile::kBufferBytes + kStep)) << "a step ahead of the data, no more";
  EXPECT_LT(held, image.size() / 2);

  item->Pause();
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  const std::uint64_t kept = fs::file_size(item->WritingPath());
  EXPECT_LE(HeldBytes(item->WritingPath()), RoundedUp(kept)) << "a paused part holds its data only";

  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);
  EXPECT_LE(HeldBytes(item->TargetPath()), RoundedUp(image.size()));
}

TEST_F(TransferReservationTest, ARestoredPartHoldsNoSpaceReservedByTheRunThatLeftIt) {
  // A run killed mid-transfer leaves its reservation behind the part.
  std::string error;
  ASSERT_TRUE(downloads::InFlightFolder::Open(downloads, error)) << error;
  const fs::path part = InFlight() / "image.iso.part";
  const std::size_t cut = 1024 * 1024;
  test::WriteFile(part, image.substr(0, cut));
  {
    core::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, cut, 4 << 20), 0);
  }
  ASSERT_GE(HeldBytes(part), cut + (4 << 20));
  TransferState state;
  state.address = "http://127.0.0.1:1/image.iso";
  state.suggested_name = "image.iso";
  state.etag = "\"v1\"";
  state.total = image.size();
  state.vouched = cut;
  test::WriteFile(InFlight() / "image.iso.part.state", FormatState(state));

  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  EXPECT_EQ(list.Items().front()->ReceivedBytes(), cut);
  EXPECT_EQ(fs::file_size(part), cut) << "the data stays";
  EXPECT_LE(HeldBytes(part), RoundedUp(cut)) << "the reservation goes";
}

}  // namespace
}  // namespace korvela::transfer
