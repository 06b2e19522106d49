// The program's write service, headless, against the fake UDisks2 service
// with regular files standing in for the drives: it keeps every job until
// it has ended, whoever made it, says when the program is busy, stops every
// write when asked and tells who waits once none runs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <glibmm/main.h>

#include "media/media_texts.h"
#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "media/write_service.h"
#include "support/fake_udisks.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace korvela::media {
namespace {

using namespace std::chrono_literals;
using test::FakeUDisks;
using test::RunUntil;

class WriteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.ok()) GTEST_SKIP() << fake_.error();
    connection_ = fake_.Connect();
    monitor_ = std::make_shared<UDisksDriveMonitor>();
    monitor_->Start(connection_);
    ASSERT_TRUE(RunUntil([&] { return monitor_->Ready(); }));
    image_ = dir_.path() / "image.img";
    image_bytes_ = test::RandomBytes(3 << 20, 5);
    test::WriteFile(image_, image_bytes_);
    service_ = std::make_unique<WriteService>([this](std::function<void()> task) {
      ++posted_;
      Glib::MainContext::get_default()->signal_idle().connect_once(std::move(task));
    });
    service_->signal_busy_changed().connect([this](bool busy) { busy_.push_back(busy); });
  }

  Drive AddDrive(const std::string& name) {
    const std::filesystem::path target = dir_.path() / name;
    test::WriteFile(target, "");
    std::filesystem::resize_file(target, 8 << 20);
    FakeUDisks::DriveSetup setup;
    setup.name = name;
    setup.target = target.string();
    const auto paths = fake_.AddDrive(setup);
    EXPECT_TRUE(RunUntil([&] {
      const auto found = monitor_->Find(paths.drive);
      return found && !found->block_object_path.empty();
    }));
    return *monitor_->Find(paths.drive);
  }

  // A job for `drive`, started, with nothing of the caller's kept: the
  // service alone holds it, as after its window has gone. Each job has a
  // drive access of its own.
  void StartAndForget(const Drive& drive, WriteOptions options = {}) {
    options.progress_interval = 20ms;
    auto job = service_->Prepare(WriteSource(image_), drive, std::make_shared<UDisksDriveAccess>(connection_), monitor_,
                                 options);
    job->signal_end().connect([this](const WriteEnd& end) { ends_.push_back(end); });
    service_->Start(job);
  }

  std::string Written(const std::string& name) {
    return test::ReadFile(dir_.path() / name).substr(0, image_bytes_.size());
  }

  test::TempDir dir_;
  FakeUDisks fake_;
  Glib::RefPtr<Gio::DBus::Connection> connection_;
  std::shared_ptr<UDisksDriveMonitor> monitor_;
  std::filesystem::path image_;
  std::string image_bytes_;
  std::unique_ptr<WriteService> service_;
  std::vector<bool> busy_;
  std::vector<WriteEnd> ends_;
  int posted_ = 0;
};

TEST_F(WriteServiceTest, JobsRunToTheirEndWithNobodyElseHoldingThem) {
  // One drive, then two at once: each is written and verified although the
  // caller kept nothing, the program is busy from the first start to the
  // last end, and the workers' news came through the service's poster.
  for (const std::vector<std::string>& names : {std::vector<std::string>{"one"}, {"two", "three"}}) {
    SCOPED_TRACE(names.size());
    busy_.clear();
    ends_.clear();
    for (const std::string& name : names) StartAndForget(AddDrive(name));
    EXPECT_TRUE(service_->Writing());
    EXPECT_EQ(service_->Running().size(), names.size());
    ASSERT_TRUE(RunUntil([&] { return ends_.size() == names.size() && !busy_.empty() && !busy_.back(); }, 60s));
    EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
    for (const WriteEnd& end : ends_) EXPECT_EQ(end.outcome, WriteOutcome::Written) << end.message;
    for (const std::string& name : names) EXPECT_TRUE(Written(name) == image_bytes_) << name;
    EXPECT_FALSE(service_->Writing());
    EXPECT_TRUE(service_->Running().empty());
    ASSERT_TRUE(service_->LastEnd());
    EXPECT_EQ(service_->LastEnd()->message, kWrittenText);
  }
  EXPECT_GT(posted_, 0);
}

TEST_F(WriteServiceTest, CancelAllStopsEveryWriteAndThenTellsWhoWaits) {
  int idle_calls = 0;
  service_->WhenIdle([&] { ++idle_calls; });
  EXPECT_EQ(idle_calls, 1) << "with nothing written, at once";

  WriteOptions slow;
  slow.block_size = 256 * 1024;
  slow.after_block = [](std::uint64_t) { std::this_thread::sleep_for(30ms); };
  StartAndForget(AddDrive("left"), slow);
  StartAndForget(AddDrive("right"), slow);
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& job : service_->Running())
      if (job->Phase() != WritePhase::Writing) return false;
    return service_->Running().size() == 2;
  }));
  bool ended_when_told = false;
  service_->WhenIdle([&] {
    ++idle_calls;
    ended_when_told = ends_.size() == 2 && !service_->Writing();
  });
  service_->CancelAll();
  ASSERT_TRUE(RunUntil([&] { return idle_calls == 2; }, 30s));
  EXPECT_TRUE(ended_when_told) << "waiters hear of it after every job's end";
  ASSERT_EQ(ends_.size(), 2u);
  for (const WriteEnd& end : ends_) {
    EXPECT_EQ(end.outcome, WriteOutcome::Cancelled);
    EXPECT_EQ(end.message, kCancelledIncompleteText);
  }
  EXPECT_EQ(busy_, (std::vector<bool>{true, false}));
}

TEST_F(WriteServiceTest, ThePreparedJobThatFailsAtOnceIsCountedOut) {
  // An image that cannot be read ends the job in its first step.
  image_ = dir_.path() / "missing.img";
  StartAndForget(AddDrive("drive"));
  ASSERT_TRUE(RunUntil([&] { return !busy_.empty() && !busy_.back(); }));
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].outcome, WriteOutcome::Failed);
  EXPECT_FALSE(service_->Writing());
}

TEST_F(WriteServiceTest, GoingWhileADriveIsWrittenStopsTheWorkerAndLeavesNothingRunning) {
  WriteOptions slow;
  slow.block_size = 256 * 1024;
  slow.after_block = [](std::uint64_t) { std::this_thread::sleep_for(30ms); };
  StartAndForget(AddDrive("drive"), slow);
  ASSERT_TRUE(
      RunUntil([&] { return !service_->Running().empty() && service_->Running()[0]->Phase() == WritePhase::Writing; }));
  service_.reset();
  // Nothing posted after this reaches a service that went.
  test::RunUntil([] { return false; }, 200ms);
  EXPECT_NE(Written("drive"), image_bytes_);
}

}  // namespace
}  // namespace korvela::media
