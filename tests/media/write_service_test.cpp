// The program's write service, headless, against the fake UDisks2 service
// with regular files standing in for the drives: it keeps every job until
// it has ended, whoever made it, says when the program is busy, stops every
// write when asked and tells who waits once none runs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <glibmm/main.h>

#include "media/media_texts.h"
#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "media/write_service.h"
#include "support/fake_udisks.h"
#include "support/loop_device.h"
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

  // A drive named `name` whose OpenDevice hands out `target` (a file of
  // 8 MiB made here when none is given).
  Drive AddDrive(const std::string& name, std::filesystem::path target = {}) {
    if (target.empty()) {
      target = dir_.path() / name;
      test::WriteFile(target, "");
      std::filesystem::resize_file(target, 8 << 20);
    }
    FakeUDisks::DriveSetup setup;
    setup.name = name;
    setup.size = 8 << 20;
    setup.target = target.string();
    // As the service reports it: a device's number, none for a file.
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) setup.device_number = status.st_rdev;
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
  // The drive a case pulls out.
  std::string pulled_;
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

// The bytes this process has read through read(2) and its kin so far.
std::uint64_t BytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(WriteServiceTest, SeveralDrivesFromOneReadEachWithItsOwnVerdict) {
  WriteOptions slow;
  slow.block_size = 256 * 1024;
  slow.progress_interval = 20ms;
  slow.after_block = [](std::uint64_t) { std::this_thread::sleep_for(15ms); };
  const struct {
    const char* what;
    std::size_t drives;
    // Done to the group once it writes: drive 1 pulled out, cancelled, ...
    std::function<void(std::vector<std::shared_ptr<WriteJob>>&)> meanwhile;
    // Set before the start (a read-back that differs on drive 1).
    bool drive_1_reads_back_different = false;
    bool drive_1_write_protected = false;
    std::vector<std::string> ends;
  } cases[] = {
      {"one drive", 1, {}, false, false, {kWrittenText}},
      {"two drives", 2, {}, false, false, {kWrittenText, kWrittenText}},
      {"three drives", 3, {}, false, false, {kWrittenText, kWrittenText, kWrittenText}},
      {"one of three pulled out",
       3,
       [this](std::vector<std::shared_ptr<WriteJob>>&) { fake_.RemoveObject(pulled_); },
       false,
       false,
       {kWrittenText, kRemovedText, kWrittenText}},
      {"one of three cancelled",
       3,
       [](std::vector<std::shared_ptr<WriteJob>>& jobs) { jobs[1]->Cancel(); },
       false,
       false,
       {kWrittenText, kCancelledIncompleteText, kWrittenText}},
      {"one of three reads back different", 3, {}, true, false, {kWrittenText, kMismatchText, kWrittenText}},
      {"one of three write-protected", 3, {}, false, true, {kWrittenText, kWriteProtectedText, kWrittenText}},
  };
  int group = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++group;
    std::vector<Drive> drives;
    std::vector<std::string> names;
    std::optional<test::LoopDevice> loop;
    for (std::size_t index = 0; index < c.drives; ++index) {
      const std::string name = "g" + std::to_string(group) + "d" + std::to_string(index);
      names.push_back(name);
      if (index == 1 && c.drive_1_write_protected) {
        const auto backing = dir_.path() / (name + ".backing");
        test::WriteFile(backing, "");
        std::filesystem::resize_file(backing, 8 << 20);
        std::string why;
        auto made = test::LoopDevice::Create(backing, &why);
        if (!made) GTEST_SKIP() << why;
        loop.emplace(std::move(*made));
        ASSERT_TRUE(loop->SetReadOnly());
        drives.push_back(AddDrive(name, loop->path()));
      } else {
        drives.push_back(AddDrive(name));
      }
    }
    if (c.drives > 1) pulled_ = drives[1].object_path;
    WriteOptions options = slow;
    if (c.drive_1_reads_back_different) {
      const auto changed = dir_.path() / names[1];
      options.before_verify = [changed] {
        std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        file.put('x');
      };
    }
    const std::uint64_t read_before = BytesReadByThisProcess();
    auto jobs = service_->PrepareGroup(
        WriteSource(image_), drives, [this] { return std::make_shared<UDisksDriveAccess>(connection_); }, monitor_,
        options);
    ASSERT_EQ(jobs.size(), c.drives);
    std::vector<std::optional<WriteEnd>> ends(c.drives);
    for (std::size_t index = 0; index < c.drives; ++index) {
      jobs[index]->signal_end().connect([&ends, index](const WriteEnd& end) { ends[index] = end; });
      service_->Start(jobs[index]);
    }
    if (c.meanwhile) {
      ASSERT_TRUE(RunUntil([&] {
        return std::all_of(jobs.begin(), jobs.end(),
                           [](const auto& job) { return job->Phase() == WritePhase::Writing; });
      }));
      c.meanwhile(jobs);
    }
    ASSERT_TRUE(
        RunUntil([&] { return std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end; }); }, 60s));
    // Read once: the image, and each drive's read-back of what it holds.
    // Measured before the test reads the drives itself.
    if (c.drives == 3 && !c.meanwhile && !c.drive_1_write_protected) {
      const std::uint64_t read = BytesReadByThisProcess() - read_before;
      EXPECT_LT(read, (c.drives + 2) * image_bytes_.size()) << "the image was read more than once";
    }
    std::vector<std::string> messages;
    for (const auto& end : ends) messages.push_back(end->message);
    EXPECT_EQ(messages, c.ends);
    for (std::size_t index = 0; index < c.drives; ++index) {
      if (ends[index]->outcome == WriteOutcome::Written) {
        EXPECT_TRUE(Written(names[index]) == image_bytes_) << index;
      }
    }
  }
  // More than the most drives at once is refused.
  std::vector<Drive> many(WriteService::kMostDrives + 1, AddDrive("many"));
  EXPECT_TRUE(
      service_
          ->PrepareGroup(
              WriteSource(image_), many, [this] { return std::make_shared<UDisksDriveAccess>(connection_); }, monitor_)
          .empty());
}

TEST_F(WriteServiceTest, ADriveOfAGroupThatIsNeverStartedIsNotWaitedFor) {
  // Larger than the shared blocks: the started drive would wait for the
  // other one for ever if it still counted.
  image_bytes_ = test::RandomBytes(6 << 20, 13);
  test::WriteFile(image_, image_bytes_);
  WriteOptions options;
  options.block_size = 256 * 1024;
  auto jobs = service_->PrepareGroup(
      WriteSource(image_), {AddDrive("started"), AddDrive("dropped")},
      [this] { return std::make_shared<UDisksDriveAccess>(connection_); }, monitor_, options);
  ASSERT_EQ(jobs.size(), 2u);
  jobs[0]->signal_end().connect([this](const WriteEnd& end) { ends_.push_back(end); });
  service_->Start(jobs[0]);
  jobs.pop_back();
  ASSERT_TRUE(RunUntil([&] { return !ends_.empty(); }, 30s));
  EXPECT_EQ(ends_[0].message, kWrittenText);
  EXPECT_TRUE(Written("started") == image_bytes_);
}

}  // namespace
}  // namespace korvela::media
