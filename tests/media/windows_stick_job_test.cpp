// The Windows installer stick job against the fake UDisks2 service, whose
// drive is a file: the stick it makes is checked with fsck.fat and mtools,
// compared file by file with the disc, and started in QEMU's UEFI firmware.
// Then what it refuses, what a failing call leaves, and Cancel in every step.

#include <gtest/gtest.h>

#include <filesystem>

#include "media/udisks_drive_access.h"
#include "media/udisks_stick_access.h"
#include "media/windows_stick_job.h"
#include "media/windows_stick_texts.h"
#include "media/media_texts.h"
#include "support/fake_udisks.h"
#include "support/temp_dir.h"
#include "support/windows_stick.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

class WindowsStick : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing =
        test::MissingTool({"genisoimage", "wimlib-imagex", "grub-mkstandalone", "sfdisk", "mkfs.fat", "mcopy"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    ASSERT_TRUE(udisks_.ok()) << udisks_.error();
    options_.limits.fat_file_limit = 32 * kMiB;
    options_.limits.wim_part_bytes = 16 * kMiB;
    options_.inflight_folder = dir_.path() / "downloads" / ".korvela-partial";
  }

  test::DiscFiles Disc(const test::StandInDisc& setup) {
    std::string why;
    const fs::path folder = dir_.path() / ("disc" + std::to_string(discs_++));
    fs::create_directories(folder);
    auto disc = test::MakeStandInDisc(folder, setup, &why);
    EXPECT_FALSE(disc.iso.empty()) << why;
    return disc;
  }

  Drive AddDrive(std::uint64_t size) {
    stick_ = dir_.path() / "stick.img";
    test::WriteFile(stick_, "");
    fs::resize_file(stick_, size);
    const auto paths = udisks_.AddDrive(test::FakeUDisks::DriveWith([&](test::FakeUDisks::DriveSetup& setup) {
      setup.size = size;
      setup.target = stick_.string();
    }));
    Drive drive;
    drive.object_path = paths.drive;
    drive.block_object_path = paths.block;
    drive.vendor = "SanDisk";
    drive.model = "Ultra";
    drive.size = size;
    drive.can_power_off = true;
    drive.media_available = true;
    return drive;
  }

  struct Run {
    WriteEnd end;
    std::vector<WritePhase> phases;
  };
  // Runs a job to its end; `on_phase` may cancel it.
  Run RunJob(const fs::path& iso, const Drive& drive,
             const std::function<void(WindowsStickJob&, WritePhase)>& on_phase = {}) {
    UDisksDriveAccess access(udisks_.Connect());
    UDisksStickAccess stick(udisks_.Connect());
    WindowsStickJob job(iso, drive, access, stick, options_);
    Run run;
    bool ended = false;
    job.signal_progress().connect([&](const WriteProgress& progress) {
      if (run.phases.empty() || run.phases.back() != progress.phase) {
        run.phases.push_back(progress.phase);
        if (on_phase) on_phase(job, progress.phase);
      }
    });
    job.signal_end().connect([&](const WriteEnd& end) {
      run.end = end;
      ended = true;
    });
    job.Start();
    EXPECT_TRUE(test::RunUntil([&] { return ended; }, std::chrono::seconds(120)));
    return run;
  }

  bool InflightEmpty() const { return !fs::exists(options_.inflight_folder) || fs::is_empty(options_.inflight_folder); }

  TempDir dir_;
  test::FakeUDisks udisks_;
  WindowsStickOptions options_;
  fs::path stick_;
  int discs_ = 0;
};

TEST_F(WindowsStick, TheStickHoldsEveryFileOfTheDiscAndStartsInUefiFirmware) {
  test::StandInDisc setup;
  const auto disc = Disc(setup);
  ASSERT_FALSE(disc.iso.empty());
  const Drive drive = AddDrive(128 * kMiB);
  const Run run = RunJob(disc.iso, drive);
  ASSERT_EQ(run.end.outcome, WriteOutcome::Written) << run.end.message;
  EXPECT_EQ(run.end.message, kWindowsStickDoneText);
  EXPECT_EQ(run.phases,
            (std::vector<WritePhase>{WritePhase::Checking, WritePhase::Formatting, WritePhase::Partitioning,
                                     WritePhase::Mounting, WritePhase::CopyingFiles, WritePhase::SplittingWim,
                                     WritePhase::ReadingBack, WritePhase::Unmounting, WritePhase::Ejecting}));
  EXPECT_EQ(udisks_.CallNames(),
            (std::vector<std::string>{"Format", "CreatePartitionAndFormat", "Mount", "Unmount", "PowerOff"}));
  EXPECT_TRUE(InflightEmpty()) << "install.wim's copy and its parts are removed";

  std::string output;
  const fs::path cut = dir_.path() / "partition.img";
  ASSERT_EQ(test::RunTool({"dd", "if=" + stick_.string(), "of=" + cut.string(), "bs=1M", "skip=1", "count=126"}), 0);
  EXPECT_EQ(test::RunTool({"fsck.fat", "-n", cut.string()}, &output), 0) << output;
  ASSERT_EQ(test::RunTool({"minfo", "-i", stick_.string() + "@@1M", "::"}, &output), 0) << output;
  EXPECT_NE(output.find("CCCOMA_X64F"), std::string::npos) << "the label comes from the volume name: " << output;

  const fs::path out = dir_.path() / "out";
  ASSERT_TRUE(test::CopyOutOfFat(stick_, kMiB, out, &output)) << output;
  auto on_stick = test::HashTree(out);
  auto expected = test::HashTree(disc.tree);
  expected.erase("sources/install.wim");
  for (const char* part : {"sources/install.swm", "sources/install2.swm", "sources/install3.swm"}) {
    EXPECT_EQ(on_stick.erase(part), 1u) << part;
  }
  on_stick.erase("sources/install4.swm");
  EXPECT_EQ(on_stick, expected);
  ASSERT_EQ(test::RunTool({"wimlib-imagex", "verify", (out / "sources" / "install.swm").string(),
                           "--ref=" + (out / "sources" / "install*.swm").string()},
                          &output),
            0)
      << output;

  if (!test::MissingTool({"qemu-system-x86_64"}).empty() || !fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) {
    GTEST_SKIP() << "QEMU or OVMF is not installed";
  }
  const auto boot = test::BootStick(stick_, false, "stick-boot: done");
  ASSERT_TRUE(boot.matched) << boot.log;
  EXPECT_NE(boot.log.find(verify::Sha256Hex(disc.marker)), std::string::npos) << boot.log;
  EXPECT_NE(boot.log.find("stick-boot: has install.swm"), std::string::npos) << boot.log;
  EXPECT_NE(boot.log.find("stick-boot: has install2.swm"), std::string::npos) << boot.log;
  EXPECT_EQ(boot.log.find("stick-boot: has install.wim"), std::string::npos) << boot.log;
}

// The disc's own signed boot files start the stick with Secure Boot on; a
// loader nobody signed is refused by the firmware.
TEST_F(WindowsStick, WithSecureBootOnTheSignedLoaderStartsAndAnUnsignedOneIsRefused) {
  if (!test::MissingTool({"qemu-system-x86_64", "apt-get", "dpkg-deb"}).empty() ||
      !fs::exists("/usr/share/OVMF/OVMF_CODE_4M.ms.fd")) {
    GTEST_SKIP() << "QEMU, apt or OVMF's Secure Boot firmware is not installed";
  }
  std::string why;
  const fs::path signed_files = test::SignedBootFiles(fs::path(KORVELA_TEST_CACHE_DIR) / "signed-boot", &why);
  if (signed_files.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool signed_loader;
    std::string until;
  };
  for (const Case& item :
       {Case{"signed shim and GRUB", true, "stick-boot: done"}, Case{"an unsigned GRUB", false, "Access Denied"}}) {
    test::StandInDisc setup;
    setup.wim_content_bytes = item.signed_loader ? 40 * kMiB : 2 * kMiB;
    if (item.signed_loader) setup.signed_boot_files = signed_files;
    const auto disc = Disc(setup);
    ASSERT_FALSE(disc.iso.empty());
    const Drive drive = AddDrive(128 * kMiB);
    const Run run = RunJob(disc.iso, drive);
    ASSERT_EQ(run.end.outcome, WriteOutcome::Written) << item.name << ": " << run.end.message;
    const auto boot = test::BootStick(stick_, true, item.until);
    ASSERT_TRUE(boot.matched) << item.name << ": " << boot.log;
    if (item.signed_loader) {
      EXPECT_NE(boot.log.find("stick-boot: found marker"), std::string::npos) << boot.log;
      EXPECT_NE(boot.log.find("stick-boot: has install2.swm"), std::string::npos) << boot.log;
    } else {
      EXPECT_EQ(boot.log.find("stick-boot: started"), std::string::npos) << boot.log;
    }
    udisks_.RemoveObject(drive.object_path);
  }
}

TEST_F(WindowsStick, WhatCannotBeDoneIsSaidWithWhatTheDriveIsLeftIn) {
  test::StandInDisc small;
  small.grub_loader = false;
  small.wim_content_bytes = 2 * kMiB;
  const auto disc = Disc(small);
  auto esd_setup = small;
  esd_setup.extra_files = {{"sources/install.esd", std::string(33 * kMiB, 'e')}};
  const auto esd = Disc(esd_setup);
  auto large_setup = small;
  large_setup.wim_content_bytes = 40 * kMiB;
  const auto large = Disc(large_setup);
  const fs::path junk = dir_.path() / "junk.iso";
  test::WriteFile(junk, std::string(4 * kMiB, 'j'));
  struct Case {
    const char* name;
    fs::path iso;
    std::uint64_t drive_size;
    std::function<void()> arrange;
    WriteFailure failure;
    std::string words;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"install.esd too large", esd.iso, 128 * kMiB, {}, WriteFailure::ImageUnusable, kEsdCannotSplitText, {}},
      {"a drive too small",
       large.iso,
       40 * kMiB,
       {},
       WriteFailure::TooSmall,
       "The drive is too small: the files need",
       {}},
      {"a damaged UDF tree", junk, 128 * kMiB, {}, WriteFailure::ImageUnusable, kDamagedUdfText, {}},
      {"permission refused",
       disc.iso,
       128 * kMiB,
       [&] { udisks_.FailNext("Format", "org.freedesktop.UDisks2.Error.NotAuthorized", "Not authorized"); },
       WriteFailure::NotAuthorized,
       std::string(kNotAuthorizedText) + " " + kStickIncompleteText,
       {"Format"}},
      {"the drive removed while partitioned",
       disc.iso,
       128 * kMiB,
       [&] {
         udisks_.FailNext("CreatePartitionAndFormat", "org.freedesktop.DBus.Error.UnknownObject", "No such object");
       },
       WriteFailure::Removed,
       std::string(kRemovedText) + " " + kStickIncompleteText,
       {"Format", "CreatePartitionAndFormat"}},
      {"the mount refused",
       disc.iso,
       128 * kMiB,
       [&] { udisks_.FailNext("Mount", "org.freedesktop.UDisks2.Error.Failed", "Error mounting: wrong fs type"); },
       WriteFailure::Other,
       "Error mounting: wrong fs type The drive is now incomplete",
       {"Format", "CreatePartitionAndFormat", "Mount"}},
  };
  for (const Case& item : cases) {
    udisks_.ClearCalls();
    const Drive drive = AddDrive(item.drive_size);
    if (item.arrange) item.arrange();
    const Run run = RunJob(item.iso, drive);
    EXPECT_EQ(run.end.outcome, WriteOutcome::Failed) << item.name;
    EXPECT_EQ(run.end.failure, item.failure) << item.name << ": " << run.end.message;
    EXPECT_NE(run.end.message.find(item.words), std::string::npos) << item.name << ": " << run.end.message;
    EXPECT_EQ(udisks_.CallNames(), item.calls) << item.name;
    EXPECT_TRUE(InflightEmpty()) << item.name;
    udisks_.RemoveObject(drive.object_path);
  }
}

TEST_F(WindowsStick, CancelInEveryStepSaysWhatTheDriveIsLeftIn) {
  test::StandInDisc setup;
  setup.grub_loader = false;
  const auto disc = Disc(setup);
  ASSERT_FALSE(disc.iso.empty());
  struct Case {
    WritePhase step;
    std::string message;
    bool unmounted;
  };
  const std::vector<Case> cases = {
      {WritePhase::Checking, kCancelledBeforeText, false},     {WritePhase::Formatting, kCancelledBeforeText, false},
      {WritePhase::Partitioning, kStickIncompleteText, false}, {WritePhase::Mounting, kStickIncompleteText, false},
      {WritePhase::CopyingFiles, kStickIncompleteText, true},  {WritePhase::SplittingWim, kStickIncompleteText, true},
      {WritePhase::ReadingBack, kStickIncompleteText, true},   {WritePhase::Unmounting, kWrittenNotEjectedText, true},
      {WritePhase::Ejecting, kWrittenNotEjectedText, true},
  };
  for (const Case& item : cases) {
    udisks_.ClearCalls();
    const Drive drive = AddDrive(128 * kMiB);
    const Run run = RunJob(disc.iso, drive, [&](WindowsStickJob& job, WritePhase phase) {
      if (phase == item.step) job.Cancel();
    });
    EXPECT_EQ(run.end.outcome, WriteOutcome::Cancelled) << StepName(item.step) << ": " << run.end.message;
    EXPECT_EQ(run.end.message, item.message) << StepName(item.step);
    EXPECT_EQ(run.end.stopped_in, item.step) << StepName(item.step);
    const auto calls = udisks_.CallNames();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Unmount"), item.unmounted ? 1 : 0) << StepName(item.step);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "PowerOff"), 0) << StepName(item.step);
    EXPECT_TRUE(InflightEmpty()) << StepName(item.step);
    udisks_.RemoveObject(drive.object_path);
  }
}

}  // namespace
}  // namespace korvela::media
