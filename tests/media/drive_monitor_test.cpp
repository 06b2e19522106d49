#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "support/fake_udisks.h"
#include "support/temp_dir.h"

namespace korvela::media {
namespace {

using test::FakeUDisks;
using test::RunUntil;

std::vector<std::string> Labels(const DriveMonitor& monitor) {
  std::vector<std::string> labels;
  for (const Drive& drive : monitor.Drives()) labels.push_back(DriveLabel(drive));
  return labels;
}

// The drive is known with its whole-disk block object (the fake adds the
// drive object first, as udisksd may).
bool Complete(const DriveMonitor& monitor, const std::string& drive) {
  const auto found = monitor.Find(drive);
  return found && !found->block_object_path.empty();
}

class DriveMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake_.ok()) GTEST_SKIP() << fake_.error();
  }
  void Start() {
    monitor_.signal_changed().connect([this] { ++changes_; });
    monitor_.Start(fake_.Connect());
    ASSERT_TRUE(RunUntil([&] { return monitor_.Ready(); }));
  }
  FakeUDisks fake_;
  UDisksDriveMonitor monitor_;
  int changes_ = 0;
};

TEST_F(DriveMonitorTest, DrivesPluggedInAndPulledOutAppearAndGoAtOnce) {
  const FakeUDisks::DriveSetup internal = FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) {
    s.name = "sda";
    s.vendor = "ATA";
    s.model = "Samsung SSD";
    s.removable = false;
    s.bus = "ata";
    s.device = "/dev/sda";
  });
  fake_.AddDrive(internal);
  Start();
  EXPECT_TRUE(monitor_.Drives().empty());
  EXPECT_EQ(monitor_.Problem(), "");

  const auto stick = fake_.AddDrive({});
  ASSERT_TRUE(RunUntil([&] { return monitor_.Drives().size() == 1; }));
  const Drive drive = monitor_.Drives().front();
  EXPECT_EQ(DriveLabel(drive), "SanDisk Ultra, 32.0 GB");
  EXPECT_EQ(drive.object_path, stick.drive);
  EXPECT_EQ(drive.block_object_path, stick.block);
  EXPECT_EQ(drive.device, "/dev/sdb");
  EXPECT_TRUE(drive.can_power_off);

  fake_.AddDrive(FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) {
    s.name = "sr0";
    s.vendor = "HL-DT-ST";
    s.model = "DVDRAM";
    s.optical = true;
    s.device = "/dev/sr0";
  }));
  fake_.AddDrive(FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) {
    s.name = "sdc";
    s.vendor = "Kingston";
    s.model = "DataTraveler";
    s.size = 8'000'000'000;
    s.device = "/dev/sdc";
  }));
  ASSERT_TRUE(RunUntil([&] { return monitor_.Drives().size() == 2; }));
  EXPECT_EQ(Labels(monitor_), (std::vector<std::string>{"SanDisk Ultra, 32.0 GB", "Kingston DataTraveler, 8.0 GB"}));

  const int before = changes_;
  fake_.RemoveObject(stick.drive);
  ASSERT_TRUE(RunUntil([&] { return !monitor_.Find(stick.drive); }));
  EXPECT_GT(changes_, before);
  EXPECT_EQ(Labels(monitor_), (std::vector<std::string>{"Kingston DataTraveler, 8.0 GB"}));
}

TEST_F(DriveMonitorTest, ChangedPropertiesMoveADriveInAndOutOfTheList) {
  Start();
  const auto reader = fake_.AddDrive(FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) {
    s.name = "sdd";
    s.vendor = "Generic";
    s.model = "SD Reader";
    s.size = 0;
    s.media_available = false;
  }));
  ASSERT_TRUE(RunUntil([&] { return Complete(monitor_, reader.drive); }));
  EXPECT_TRUE(monitor_.Drives().empty());

  // A card goes in.
  fake_.SetProperty(reader.drive, "org.freedesktop.UDisks2.Drive", "Size",
                    Glib::Variant<guint64>::create(16'000'000'000));
  fake_.SetProperty(reader.drive, "org.freedesktop.UDisks2.Drive", "MediaAvailable", Glib::Variant<bool>::create(true));
  ASSERT_TRUE(RunUntil([&] { return monitor_.Drives().size() == 1; }));
  EXPECT_EQ(Labels(monitor_), (std::vector<std::string>{"Generic SD Reader, 16.0 GB"}));

  // Its filesystem is mounted, then unmounted.
  const std::string partition = fake_.AddPartition(reader.drive, "sdd1", {"/media/user/CARD"});
  ASSERT_TRUE(RunUntil([&] { return !monitor_.Drives().front().mounted_filesystems.empty(); }));
  EXPECT_EQ(monitor_.Drives().front().mounted_filesystems, std::vector<std::string>{partition});
  fake_.SetProperty(partition, "org.freedesktop.UDisks2.Filesystem", "MountPoints",
                    Glib::Variant<std::vector<std::string>>::create({}));
  ASSERT_TRUE(RunUntil([&] { return monitor_.Drives().front().mounted_filesystems.empty(); }));

  // Told to ignore it (a udev rule), the list lets it go.
  fake_.SetProperty(reader.block, "org.freedesktop.UDisks2.Block", "HintIgnore", Glib::Variant<bool>::create(true));
  ASSERT_TRUE(RunUntil([&] { return monitor_.Drives().empty(); }));
  EXPECT_TRUE(monitor_.Find(reader.drive).has_value());
}

TEST_F(DriveMonitorTest, TheDriveThatHoldsTheImageOrTheProgramIsNeverListed) {
  test::TempDir folder;
  struct stat status {};
  ASSERT_EQ(::stat(folder.path().c_str(), &status), 0);
  const auto holder = fake_.AddDrive(FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) {
    s.name = "sdb";
    s.vendor = "WD";
    s.model = "Passport";
  }));
  fake_.AddPartition(holder.drive, "sdb1", {folder.str()}, status.st_dev);
  const auto other = fake_.AddDrive(FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) {
    s.name = "sdc";
    s.vendor = "Kingston";
    s.model = "DataTraveler";
    s.size = 8'000'000'000;
    s.device = "/dev/sdc";
  }));
  Start();
  ASSERT_EQ(monitor_.Drives().size(), 2u);

  monitor_.ExcludeDrivesHolding({folder.path() / "image.iso", folder.path(), "/no/such/path"});
  ASSERT_EQ(monitor_.Drives().size(), 1u);
  EXPECT_EQ(monitor_.Drives().front().object_path, other.drive);
  EXPECT_TRUE(monitor_.Find(holder.drive).has_value());

  // Also when its whole disk, not a partition, holds the file system, and
  // when the drive is plugged in after the exclusion was set.
  fake_.RemoveObject(holder.drive);
  const auto again = fake_.AddDrive(FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& s) {
    s.name = "sde";
    s.vendor = "WD";
    s.model = "Passport";
    s.device = "/dev/sde";
    s.device_number = status.st_dev;
  }));
  ASSERT_TRUE(RunUntil([&] { return Complete(monitor_, again.drive); }));
  ASSERT_EQ(monitor_.Drives().size(), 1u);
  EXPECT_EQ(monitor_.Drives().front().object_path, other.drive);

  monitor_.ExcludeDrivesHolding({});
  EXPECT_EQ(monitor_.Drives().size(), 2u);
}

TEST_F(DriveMonitorTest, AServiceThatStopsOrIsMissingEmptiesTheListWithAReason) {
  fake_.AddDrive({});
  Start();
  ASSERT_EQ(monitor_.Drives().size(), 1u);
  fake_.StopService();
  ASSERT_TRUE(RunUntil([&] { return !monitor_.Problem().empty(); }));
  EXPECT_TRUE(monitor_.Drives().empty());
  EXPECT_EQ(monitor_.Problem(), "The drive service (UDisks2) has stopped.");

  UDisksDriveMonitor late;
  late.Start(fake_.Connect());
  ASSERT_TRUE(RunUntil([&] { return late.Ready(); }));
  EXPECT_TRUE(late.Drives().empty());
  EXPECT_EQ(late.Problem(), "The drive service (UDisks2) is not running, so no drive can be listed.");
}

TEST_F(DriveMonitorTest, WithoutAConnectionTheSystemBusFromTheEnvironmentIsUsed) {
  fake_.ExportAsSystemBus();
  fake_.AddDrive({});
  UDisksDriveMonitor monitor;
  monitor.Start();
  ASSERT_TRUE(RunUntil([&] { return monitor.Ready(); }));
  EXPECT_EQ(monitor.Problem(), "");
  EXPECT_EQ(Labels(monitor), (std::vector<std::string>{"SanDisk Ultra, 32.0 GB"}));

  // And so do the calls on the drive service.
  UDisksDriveAccess access;
  std::optional<AccessResult> rescan;
  access.Rescan(monitor.Drives().front().block_object_path, [&](AccessResult result) { rescan = result; });
  ASSERT_TRUE(RunUntil([&] { return rescan.has_value(); }));
  EXPECT_TRUE(rescan->ok()) << rescan->message;
  EXPECT_EQ(fake_.CallNames(), std::vector<std::string>{"Rescan"});
}

}  // namespace
}  // namespace korvela::media
