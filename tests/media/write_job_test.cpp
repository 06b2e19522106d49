#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <glibmm/main.h>

#include "media/media_texts.h"
#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "media/write_job.h"
#include "support/fake_udisks.h"
#include "support/image_fixtures.h"
#include "support/loop_device.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace {

using test::FakeUDisks;
using test::RunUntil;

constexpr int kOpenFlags = O_EXCL | O_DIRECT | O_CLOEXEC;

// What one run of a job reported.
struct JobRun {
  std::vector<WritePhase> phases;
  std::optional<WriteEnd> end;
};

class WriteJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.ok()) GTEST_SKIP() << fake_.error();
    connection_ = fake_.Connect();
    monitor_.Start(connection_);
    access_ = std::make_unique<UDisksDriveAccess>(connection_);
    ASSERT_TRUE(RunUntil([&] { return monitor_.Ready(); }));
  }

  // A drive whose OpenDevice hands out `target`; a regular file of
  // `target_size` bytes is made for it when it does not exist.
  Drive AddDrive(const std::string& target, std::uint64_t target_size, FakeUDisks::DriveSetup setup = {}) {
    if (!std::filesystem::exists(target)) std::filesystem::resize_file(Touch(target), target_size);
    setup.target = target;
    // As the service reports it: a device's number, none for a file.
    struct stat status {};
    if (setup.device_number == 0 && ::stat(target.c_str(), &status) == 0) setup.device_number = status.st_rdev;
    setup.name = "drive" + std::to_string(++drives_);
    paths_ = fake_.AddDrive(setup);
    EXPECT_TRUE(RunUntil([&] {
      const auto found = monitor_.Find(paths_.drive);
      return found && !found->block_object_path.empty();
    }));
    return *monitor_.Find(paths_.drive);
  }

  std::filesystem::path Touch(const std::filesystem::path& path) {
    test::WriteFile(path, "");
    return path;
  }

  std::filesystem::path Image(const std::string& bytes, const std::string& name = "image") {
    const auto path = dir_.path() / name;
    test::WriteFile(path, bytes);
    return path;
  }

  // Runs the job to its end, calling `on_progress` with each report.
  JobRun Write(const WriteSource& image, const Drive& drive, WriteOptions options = {},
               std::function<void(WriteJob&, const WriteProgress&)> on_progress = {}) {
    if (options.progress_interval == std::chrono::milliseconds(200))
      options.progress_interval = std::chrono::milliseconds(20);
    JobRun run;
    WriteJob job(image, drive, *access_, monitor_, options);
    job.signal_progress().connect([&](const WriteProgress& progress) {
      if (run.phases.empty() || run.phases.back() != progress.phase) run.phases.push_back(progress.phase);
      if (on_progress) on_progress(job, progress);
    });
    job.signal_end().connect([&](const WriteEnd& end) { run.end = end; });
    job.Start();
    EXPECT_TRUE(RunUntil([&] { return run.end.has_value(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(job.Running());
    return run;
  }

  std::string Target(std::size_t length) { return test::ReadFile(dir_.path() / "target").substr(0, length); }

  test::TempDir dir_;
  FakeUDisks fake_;
  Glib::RefPtr<Gio::DBus::Connection> connection_;
  UDisksDriveMonitor monitor_;
  std::unique_ptr<UDisksDriveAccess> access_;
  FakeUDisks::DrivePaths paths_;
  int drives_ = 0;
};

TEST_F(WriteJobTest, EveryPackingLandsByteForByteThenTheDriveIsClosedAndPoweredOff) {
  const std::string image = test::SampleImage(6 * 1024 * 1024 + 777, 21);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"raw", image},
      {"xz", test::XzPack(image, 1024 * 1024)},
      {"gzip", test::GzipPack(image)},
      {"zstd", test::ZstdPack(image)},
      {"bzip2", test::Bzip2Pack(image)},
      {"zip", test::ZipPack({{"disk.img", image}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = (dir_.path() / "target").string();
    std::filesystem::remove(target);
    const Drive drive = AddDrive(target, 16 * 1024 * 1024);
    fake_.ClearCalls();
    const JobRun run = Write(Image(c.bytes), drive);
    ASSERT_TRUE(run.end);
    EXPECT_EQ(run.end->outcome, WriteOutcome::Written);
    EXPECT_EQ(run.end->message, kWrittenText);
    EXPECT_EQ(run.end->bytes_written, image.size());
    EXPECT_TRUE(Target(image.size()) == image);
    // Past the image, the last sector is padded with zeros and the rest left.
    EXPECT_EQ(test::ReadFile(target).size(), 16u * 1024 * 1024);

    const auto calls = fake_.Calls();
    ASSERT_EQ(fake_.CallNames(), (std::vector<std::string>{"OpenDevice", "Rescan", "PowerOff"}));
    EXPECT_EQ(calls[0].path, drive.block_object_path);
    EXPECT_EQ(calls[0].Flags(), kOpenFlags);
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(calls[0].details.at("mode")).get(), "rw");
    EXPECT_EQ(calls[2].path, drive.object_path);
    EXPECT_FALSE(calls[2].TargetOpen()) << "PowerOff while the program still held the drive open";
    const std::vector<WritePhase> phases = {WritePhase::Checking, WritePhase::Unmounting, WritePhase::Opening,
                                            WritePhase::Writing,  WritePhase::Finishing,  WritePhase::Verifying,
                                            WritePhase::Closing,  WritePhase::Ejecting};
    EXPECT_EQ(run.phases, phases);
  }
}

TEST_F(WriteJobTest, MountedFilesystemsAreUnmountedFirstAndAgainWhenTheAutomounterTakesOneBack) {
  const std::string image = test::RandomBytes(1024 * 1024, 4);
  Drive drive = AddDrive((dir_.path() / "target").string(), 4 * 1024 * 1024);
  const std::string mounted = fake_.AddPartition(paths_.drive, "drive1p1", {"/media/user/STICK"});
  fake_.AddPartition(paths_.drive, "drive1p2", {});
  ASSERT_TRUE(RunUntil([&] { return !monitor_.Find(paths_.drive)->mounted_filesystems.empty(); }));
  fake_.ClearCalls();
  JobRun run = Write(Image(image), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Written) << run.end->message;
  auto calls = fake_.Calls();
  ASSERT_EQ(fake_.CallNames(), (std::vector<std::string>{"Unmount", "OpenDevice", "Rescan", "PowerOff"}));
  EXPECT_EQ(calls[0].path, mounted);

  // The exclusive open fails while the automounter has the partition again.
  drive = AddDrive((dir_.path() / "target").string(), 0);
  const std::string again = fake_.AddPartition(paths_.drive, "drive2p1", {"/media/user/STICK"});
  ASSERT_TRUE(RunUntil([&] { return !monitor_.Find(paths_.drive)->mounted_filesystems.empty(); }));
  fake_.RemountAfterUnmount(again);
  fake_.FailNext("OpenDevice", "org.freedesktop.UDisks2.Error.Failed",
                 "Error opening device /dev/sdb: Device or resource busy");
  fake_.ClearCalls();
  run = Write(Image(image), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Written) << run.end->message;
  EXPECT_EQ(fake_.CallNames(),
            (std::vector<std::string>{"Unmount", "OpenDevice", "Unmount", "OpenDevice", "Rescan", "PowerOff"}));
}

TEST_F(WriteJobTest, AnImageLargerThanTheDriveIsRefusedBeforeAnythingIsWritten) {
  const std::string target = (dir_.path() / "target").string();
  const std::string image = test::SampleImage(3 * 1024 * 1024, 8);
  const std::string zeros(1024 * 1024, '\0');

  // By the size the drive reports: nothing is even opened.
  Drive drive =
      AddDrive(target, 1024 * 1024, FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) { s.size = 2'000'000; }));
  fake_.ClearCalls();
  JobRun run = Write(Image(image), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
  EXPECT_EQ(run.end->failure, WriteFailure::TooSmall);
  EXPECT_EQ(run.end->message, "The image needs 3.1 MB; the drive holds only 2.0 MB.");
  EXPECT_TRUE(fake_.Calls().empty());

  // By the device's own size, smaller than the drive claims.
  drive = AddDrive(target, 0);
  fake_.ClearCalls();
  run = Write(Image(test::XzPack(image)), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->failure, WriteFailure::TooSmall);
  EXPECT_EQ(run.end->message, "The image needs 3.1 MB; the drive holds only 1.0 MB.");
  EXPECT_EQ(fake_.CallNames(), std::vector<std::string>{"OpenDevice"});
  EXPECT_TRUE(Target(zeros.size()) == zeros);

  // Of unknown size until unpacked: found out as it is written, and said.
  drive = AddDrive(target, 0);
  run = Write(Image(test::GzipPack(image)), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->failure, WriteFailure::TooSmall);
  EXPECT_EQ(run.end->message, "The image does not fit: the drive holds only 1.0 MB. What was written is incomplete.");
}

TEST_F(WriteJobTest, PermissionRefusedDismissedOrWithNobodyToAskWritesNothing) {
  const struct {
    const char* error;
    WriteFailure failure;
    const char* text;
  } cases[] = {
      {"org.freedesktop.UDisks2.Error.NotAuthorized", WriteFailure::NotAuthorized, kNotAuthorizedText},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", WriteFailure::NotAuthorized, kNotAuthorizedText},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", WriteFailure::NoAgent, kNoAgentText},
  };
  const std::string zeros(1024 * 1024, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Drive drive = AddDrive((dir_.path() / "target").string(), zeros.size());
    fake_.FailNext("OpenDevice", c.error, "Not authorized to perform operation");
    const JobRun run = Write(Image(test::RandomBytes(512 * 1024, 1)), drive);
    ASSERT_TRUE(run.end);
    EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
    EXPECT_EQ(run.end->failure, c.failure);
    EXPECT_EQ(run.end->message, c.text);
    EXPECT_TRUE(Target(zeros.size()) == zeros);
  }
}

TEST_F(WriteJobTest, AWindowsInstallationImageIsRefusedWithoutTouchingTheDrive) {
  const Drive drive = AddDrive((dir_.path() / "target").string(), 4 * 1024 * 1024);
  fake_.ClearCalls();
  const JobRun run = Write(Image(test::MakeIsoImage({test::IsoLayout::Tree::UdfOnly}), "Win11_English_x64.iso"), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->failure, WriteFailure::WindowsImage);
  EXPECT_EQ(run.end->message, kWindowsImageText);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(WriteJobTest, ADriveThatReadsBackSomethingElseIsReportedAndNotEjected) {
  const std::string target = (dir_.path() / "target").string();
  const Drive drive = AddDrive(target, 8 * 1024 * 1024);
  WriteOptions options;
  // What a counterfeit drive does: the data at the end lands elsewhere.
  options.before_verify = [&] {
    const int fd = ::open(target.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 3 * 1024 * 1024 + 5), 1);
    ::close(fd);
  };
  fake_.ClearCalls();
  const JobRun run = Write(Image(test::RandomBytes(4 * 1024 * 1024, 9)), drive, options);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
  EXPECT_EQ(run.end->failure, WriteFailure::Mismatch);
  EXPECT_EQ(run.end->message, kMismatchText);
  EXPECT_EQ(fake_.CallNames(), (std::vector<std::string>{"OpenDevice", "Rescan"}));
}

TEST_F(WriteJobTest, ADrivePulledOutMidWriteIsNeverReportedAsWritten) {
  const Drive drive = AddDrive((dir_.path() / "target").string(), 16 * 1024 * 1024);
  WriteOptions options;
  options.block_size = 256 * 1024;
  options.after_block = [](std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  bool pulled = false;
  fake_.ClearCalls();
  const JobRun run = Write(Image(test::RandomBytes(8 * 1024 * 1024, 2)), drive, options,
                           [&](WriteJob&, const WriteProgress& progress) {
                             if (!pulled && progress.phase == WritePhase::Writing && progress.bytes > 0) {
                               pulled = true;
                               fake_.RemoveObject(paths_.drive);
                             }
                           });
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
  EXPECT_EQ(run.end->failure, WriteFailure::Removed);
  EXPECT_EQ(run.end->message, kRemovedText);
  EXPECT_LT(run.end->bytes_written, 8u * 1024 * 1024);
  // Nothing more is asked of a drive that is gone.
  EXPECT_EQ(fake_.CallNames(), std::vector<std::string>{"OpenDevice"});
}

TEST_F(WriteJobTest, CancellingSaysWhatIsLeftOnTheDriveInEveryPhase) {
  const std::string target = (dir_.path() / "target").string();
  const std::string image = test::RandomBytes(4 * 1024 * 1024, 6);
  const std::string zeros(1024 * 1024, '\0');

  // While the password is being asked for: the drive was not changed.
  Drive drive = AddDrive(target, 8 * 1024 * 1024);
  fake_.HoldNext("OpenDevice");
  JobRun run = Write(Image(image), drive, {}, [](WriteJob& job, const WriteProgress& progress) {
    // Once the call is with the service, which holds it as a password prompt would.
    if (progress.phase == WritePhase::Opening) {
      Glib::signal_timeout().connect_once([&job] { job.Cancel(); }, 300);
    }
  });
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Cancelled);
  EXPECT_EQ(run.end->message, kCancelledBeforeText);
  fake_.Release("OpenDevice");
  EXPECT_TRUE(Target(zeros.size()) == zeros);

  // While writing: incomplete.
  WriteOptions slow;
  slow.block_size = 256 * 1024;
  slow.after_block = [](std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  drive = AddDrive(target, 0);
  fake_.ClearCalls();
  run = Write(Image(image), drive, slow, [](WriteJob& job, const WriteProgress& progress) {
    if (progress.phase == WritePhase::Writing && progress.bytes > 0) job.Cancel();
  });
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Cancelled);
  EXPECT_EQ(run.end->message, kCancelledIncompleteText);
  EXPECT_EQ(fake_.CallNames(), (std::vector<std::string>{"OpenDevice", "Rescan"}));

  // Once written and synced, before the check: written, not verified.
  WriteOptions slow_check;
  slow_check.before_verify = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  drive = AddDrive(target, 0);
  run = Write(Image(image), drive, slow_check, [](WriteJob& job, const WriteProgress& progress) {
    if (progress.phase == WritePhase::Finishing) job.Cancel();
  });
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Cancelled);
  EXPECT_EQ(run.end->message, kCancelledVerifyText);
}

TEST_F(WriteJobTest, ADriveThatCannotPowerOffIsEjectedAndAFailedPowerOffFallsBackToEject) {
  const std::string image = test::RandomBytes(1024 * 1024, 3);
  Drive drive = AddDrive((dir_.path() / "target").string(), 2 * 1024 * 1024,
                         FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) { s.can_power_off = false; }));
  fake_.ClearCalls();
  JobRun run = Write(Image(image), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->message, kWrittenText);
  EXPECT_EQ(fake_.CallNames(), (std::vector<std::string>{"OpenDevice", "Rescan", "Eject"}));

  drive = AddDrive((dir_.path() / "target").string(), 0);
  fake_.FailNext("PowerOff", "org.freedesktop.UDisks2.Error.Failed", "Error powering off");
  fake_.ClearCalls();
  run = Write(Image(image), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Written);
  EXPECT_EQ(run.end->message, kWrittenText);
  EXPECT_EQ(fake_.CallNames(), (std::vector<std::string>{"OpenDevice", "Rescan", "PowerOff", "Eject"}));
}

// Changes `length` bytes of the file at `offset` in place: the same inode,
// as an editor or another program writing into the download would.
void ChangeInPlace(const std::filesystem::path& path, std::uint64_t offset, std::size_t length = 1) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset + i)), 1);
    byte ^= 0x5a;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset + i)), 1);
  }
  ::close(fd);
}

TEST_F(WriteJobTest, AVerifiedImageIsWrittenOnlyWhileItsBytesStillGiveTheVerifiedDigest) {
  const std::string image = test::SampleImage(3 * 1024 * 1024 + 333, 31);
  const std::string zip_stored = test::ZipPack({{"disk.img", image, false}});
  // Bytes a change may touch without the unpacker noticing: a gzip
  // header's time, a zip member's time in its local header.
  constexpr std::uint64_t kGzipTime = 4;
  constexpr std::uint64_t kZipLocalTime = 10;
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> change_at;  // changed once the check is over
  } cases[] = {
      {"raw", image, std::nullopt},
      {"xz", test::XzPack(image, 1024 * 1024), std::nullopt},
      {"gzip", test::GzipPack(image, 2), std::nullopt},
      {"zstd", test::ZstdPack(image), std::nullopt},
      {"bzip2", test::Bzip2Pack(image), std::nullopt},
      {"zip", test::ZipPack({{"disk.img", image}}), std::nullopt},
      {"zip, stored", zip_stored, std::nullopt},
      {"raw, changed", image, 2 * 1024 * 1024 + 7},
      {"raw, last byte changed", image, image.size() - 1},
      {"gzip, changed", test::GzipPack(image), kGzipTime},
      {"zip, changed", test::ZipPack({{"disk.img", image}}), kZipLocalTime},
      {"zip, stored, data changed", zip_stored, zip_stored.size() / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = (dir_.path() / "target").string();
    std::filesystem::remove(target);
    const Drive drive = AddDrive(target, 8 * 1024 * 1024);
    const auto path = Image(c.bytes);
    // The wait for the password, between the check and the first read.
    fake_.HoldNext("OpenDevice");
    bool changed = false;
    const JobRun run =
        Write(WriteSource(path, verify::Sha256Hex(c.bytes)), drive, {}, [&](WriteJob&, const WriteProgress& progress) {
          if (changed || progress.phase != WritePhase::Opening) return;
          changed = true;
          Glib::signal_idle().connect_once([&] {
            if (c.change_at) ChangeInPlace(path, *c.change_at);
            fake_.Release("OpenDevice");
          });
        });
    ASSERT_TRUE(run.end);
    if (!c.change_at) {
      EXPECT_EQ(run.end->outcome, WriteOutcome::Written) << run.end->message;
      EXPECT_TRUE(Target(image.size()) == image);
      continue;
    }
    EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
    EXPECT_EQ(run.end->failure, WriteFailure::ImageChanged);
    EXPECT_EQ(run.end->message, kImageChangedText);
    // Neither read back as good nor ejected as done.
    EXPECT_EQ(fake_.CallNames().back(), "Rescan");
  }
}

TEST_F(WriteJobTest, TheFileThatWasCheckedIsWrittenEvenWhenItsNameIsGivenToAnother) {
  const std::string image = test::RandomBytes(2 * 1024 * 1024, 13);
  const std::string other = test::RandomBytes(2 * 1024 * 1024, 14);
  const Drive drive = AddDrive((dir_.path() / "target").string(), 4 * 1024 * 1024);
  const auto path = Image(image, "debian.iso");
  fake_.HoldNext("OpenDevice");
  bool replaced = false;
  const JobRun run =
      Write(WriteSource(path, verify::Sha256Hex(image)), drive, {}, [&](WriteJob&, const WriteProgress& progress) {
        if (replaced || progress.phase != WritePhase::Opening) return;
        replaced = true;
        Glib::signal_idle().connect_once([&] {
          const auto swapped = Image(other, "swapped.iso");
          std::filesystem::rename(swapped, path);
          fake_.Release("OpenDevice");
        });
      });
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Written) << run.end->message;
  EXPECT_TRUE(Target(image.size()) == image) << "the file put in its place was written";
}

TEST_F(WriteJobTest, AnotherMediumInTheConfirmedDriveEndsTheJob) {
  const std::string zeros(1024 * 1024, '\0');
  const struct {
    const char* what;
    const char* interface;
    const char* property;
    Glib::VariantBase value;
    WriteFailure failure;
    const char* text;
  } cases[] = {
      {"another size", "org.freedesktop.UDisks2.Drive", "Size", Glib::Variant<guint64>::create(64'000'000'000),
       WriteFailure::DriveChanged, kDriveChangedText},
      {"no medium", "org.freedesktop.UDisks2.Drive", "MediaAvailable", Glib::Variant<bool>::create(false),
       WriteFailure::Removed, kRemovedText},
      {"another device number", "org.freedesktop.UDisks2.Block", "DeviceNumber", Glib::Variant<guint64>::create(0x811),
       WriteFailure::DriveChanged, kDriveChangedText},
  };
  for (const WritePhase phase : {WritePhase::Opening, WritePhase::Writing}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (phase == WritePhase::Opening ? ", while opening" : ", while writing"));
      const std::string target = (dir_.path() / "target").string();
      std::filesystem::remove(target);
      const Drive drive = AddDrive(target, 8 * 1024 * 1024);
      WriteOptions options;
      options.block_size = 256 * 1024;
      options.after_block = [](std::uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
      if (phase == WritePhase::Opening) fake_.HoldNext("OpenDevice");
      bool swapped = false;
      const std::string object = std::string(c.interface).ends_with("Block") ? paths_.block : paths_.drive;
      const JobRun run = Write(
          Image(test::RandomBytes(6 * 1024 * 1024, 7)), drive, options, [&](WriteJob&, const WriteProgress& progress) {
            if (swapped || progress.phase != phase) return;
            if (phase == WritePhase::Writing && progress.bytes == 0) return;
            swapped = true;
            Glib::signal_idle().connect_once([&] { fake_.SetProperty(object, c.interface, c.property, c.value); });
          });
      ASSERT_TRUE(run.end);
      EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
      EXPECT_EQ(run.end->failure, c.failure);
      EXPECT_EQ(run.end->message, c.text);
      if (phase == WritePhase::Opening) {
        fake_.Release("OpenDevice");
        EXPECT_TRUE(Target(zeros.size()) == zeros);
      }
    }
  }
}

TEST_F(WriteJobTest, ADeviceOtherThanTheConfirmedOneIsNotWritten) {
  // The drive's block says one device; what the service opens is another.
  const std::string zeros(1024 * 1024, '\0');
  const Drive drive = AddDrive((dir_.path() / "target").string(), zeros.size(),
                               FakeUDisks::DriveWith([](FakeUDisks::DriveSetup& s) { s.device_number = 0x810; }));
  fake_.ClearCalls();
  const JobRun run = Write(Image(test::RandomBytes(512 * 1024, 8)), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
  EXPECT_EQ(run.end->failure, WriteFailure::DriveChanged);
  EXPECT_EQ(run.end->message, kNotChosenDeviceText);
  EXPECT_EQ(fake_.CallNames(), std::vector<std::string>{"OpenDevice"});
  EXPECT_TRUE(Target(zeros.size()) == zeros);
}

TEST_F(WriteJobTest, ACallOnAMalformedObjectPathIsAnsweredAsGone) {
  // GDBus refuses such a call with a warning and never answers it.
  std::optional<AccessResult> rescan;
  std::optional<OpenResult> open;
  access_->Rescan("", [&](AccessResult result) { rescan = result; });
  access_->OpenDevice("not a path", kOpenFlags, [&](OpenResult result) { open = std::move(result); });
  ASSERT_TRUE(RunUntil([&] { return rescan && open; }));
  EXPECT_EQ(rescan->failure, AccessFailure::Gone);
  EXPECT_EQ(open->result.failure, AccessFailure::Gone);
  EXPECT_FALSE(open->fd);
}

// The tests below need loop devices: real block devices, with their sector
// size, their size ioctl, a read-only flag and a backing file that fills.

TEST_F(WriteJobTest, ALoopDeviceIsWrittenAndReadBackThroughTheBlockLayer) {
  const auto backing = dir_.path() / "backing";
  std::filesystem::resize_file(Touch(backing), 32 * 1024 * 1024);
  std::string why;
  auto loop = test::LoopDevice::Create(backing, &why);
  if (!loop) GTEST_SKIP() << why;
  const std::string image = test::SampleImage(10 * 1024 * 1024 + 100, 17);
  const Drive drive =
      AddDrive(loop->path(), 0, FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) { s.size = 32 * 1024 * 1024; }));
  const JobRun run = Write(Image(test::XzPack(image, 1024 * 1024)), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Written) << run.end->message;
  EXPECT_TRUE(test::ReadFile(backing).substr(0, image.size()) == image);
}

TEST_F(WriteJobTest, AWriteProtectedDriveIsToldOnTheFirstWrite) {
  const auto backing = dir_.path() / "backing";
  std::filesystem::resize_file(Touch(backing), 8 * 1024 * 1024);
  std::string why;
  auto loop = test::LoopDevice::Create(backing, &why);
  if (!loop) GTEST_SKIP() << why;
  ASSERT_TRUE(loop->SetReadOnly());
  const Drive drive =
      AddDrive(loop->path(), 0, FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) { s.size = 8 * 1024 * 1024; }));
  const JobRun run = Write(Image(test::RandomBytes(1024 * 1024, 5)), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
  EXPECT_EQ(run.end->failure, WriteFailure::WriteProtected);
  EXPECT_EQ(run.end->message, kWriteProtectedText);
}

TEST_F(WriteJobTest, ADriveThatRunsOutOfSpaceBeforeItsClaimedSizeIsTold) {
  const auto folder = dir_.path() / "small";
  std::filesystem::create_directory(folder);
  std::string why;
  auto tmpfs = test::SmallTmpfs::Mount(folder, 2 * 1024 * 1024, &why);
  if (!tmpfs) GTEST_SKIP() << why;
  // A sparse file of 32 MiB on 2 MiB: the drive "holds" 32 MiB.
  const auto backing = folder / "backing";
  std::filesystem::resize_file(Touch(backing), 32 * 1024 * 1024);
  auto loop = test::LoopDevice::Create(backing, &why);
  if (!loop) GTEST_SKIP() << why;
  const Drive drive =
      AddDrive(loop->path(), 0, FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) { s.size = 32 * 1024 * 1024; }));
  const JobRun run = Write(Image(test::RandomBytes(8 * 1024 * 1024, 12)), drive);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->outcome, WriteOutcome::Failed);
  EXPECT_EQ(run.end->failure, WriteFailure::NoSpace) << run.end->message;
  EXPECT_EQ(run.end->message, kNoSpaceText);
}

}  // namespace
}  // namespace korvela::media
