// The ground the Windows stick is tested on: the fake UDisks2 service makes
// a GPT stick with one FAT32 partition in a file, with the tools udisksd
// runs, and a stick holding a stand-in installer disc's files starts in
// QEMU's UEFI firmware.

#include <gtest/gtest.h>

#include <filesystem>

#include <giomm/unixfdlist.h>

#include "support/fake_udisks.h"
#include "support/temp_dir.h"
#include "support/windows_stick.h"
#include "verify/sha256.h"

namespace korvela::test {
namespace {
namespace fs = std::filesystem;
using Options = std::map<Glib::ustring, Glib::VariantBase>;

template <typename T>
Glib::VariantBase V(const T& value) {
  return Glib::Variant<T>::create(value);
}

constexpr std::uint64_t kStickBytes = 128ull << 20;
constexpr const char* kBasicData = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";

class StickGround : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingTool({"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    ASSERT_TRUE(udisks_.ok()) << udisks_.error();
    stick_ = dir_.path() / "stick.img";
    fs::resize_file(WriteEmpty(stick_), kStickBytes);
    paths_ = udisks_.AddDrive(FakeUDisks::DriveWith([&](FakeUDisks::DriveSetup& drive) {
      drive.size = kStickBytes;
      drive.target = stick_.string();
    }));
    bus_ = udisks_.Connect();
  }

  static fs::path WriteEmpty(const fs::path& path) {
    WriteFile(path, "");
    return path;
  }

  Glib::VariantContainerBase Call(const std::string& path, const std::string& interface, const std::string& method,
                                  const Glib::VariantContainerBase& parameters) {
    return bus_->call_sync(path, "org.freedesktop.UDisks2." + interface, method, parameters, "org.freedesktop.UDisks2");
  }

  // Format, partition and mount, as the job does; the mounted folder.
  std::string MakeStick(std::string* partition) {
    Call(paths_.block, "Block", "Format",
         Glib::VariantContainerBase::create_tuple(
             {V<Glib::ustring>("gpt"),
              V<Options>({{"erase", V<Glib::ustring>("zero")}, {"tear-down", V<bool>(true)}})}));
    auto created =
        Call(paths_.block, "PartitionTable", "CreatePartitionAndFormat",
             Glib::VariantContainerBase::create_tuple(
                 {V<guint64>(0), V<guint64>(0), V<Glib::ustring>(kBasicData), V<Glib::ustring>("Main"), V<Options>({}),
                  V<Glib::ustring>("vfat"), V<Options>({{"label", V<Glib::ustring>("CCCOMA_X64F")}})}));
    *partition = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(created.get_child(0)).get();
    auto mounted = Call(*partition, "Filesystem", "Mount", Glib::VariantContainerBase::create_tuple(V<Options>({})));
    return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(mounted.get_child(0)).get().raw();
  }

  void Unmount(const std::string& partition) {
    Call(partition, "Filesystem", "Unmount", Glib::VariantContainerBase::create_tuple(V<Options>({})));
  }

  TempDir dir_;
  FakeUDisks udisks_;
  FakeUDisks::DrivePaths paths_;
  fs::path stick_;
  Glib::RefPtr<Gio::DBus::Connection> bus_;
};

TEST_F(StickGround, FormatPartitionMountAndUnmountMakeAFat32StickInTheFile) {
  std::string partition;
  const fs::path folder = MakeStick(&partition);
  ASSERT_TRUE(fs::is_directory(folder));
  fs::create_directories(folder / "sources" / "de-de");
  WriteFile(folder / "sources" / "de-de" / "setup.exe.mui", std::string(300000, 'm'));
  WriteFile(folder / "bootmgr.efi", "loader");
  WriteFile(folder / "A long file name.txt", "long");
  const auto written = HashTree(folder);
  Unmount(partition);
  EXPECT_FALSE(fs::exists(folder)) << "the mount folder goes with the unmount";

  std::string output;
  ASSERT_EQ(RunTool({"sfdisk", "--dump", stick_.string()}, &output), 0) << output;
  EXPECT_NE(output.find("label: gpt"), std::string::npos) << output;
  EXPECT_NE(output.find("start=        2048"), std::string::npos) << output;
  EXPECT_NE(output.find("type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << output;
  // fsck.fat reads a whole file: the partition is cut out for it.
  const fs::path cut = dir_.path() / "partition.img";
  ASSERT_EQ(RunTool({"dd", "if=" + stick_.string(), "of=" + cut.string(), "bs=1M", "skip=1", "count=126"}, &output), 0);
  ASSERT_EQ(RunTool({"fsck.fat", "-n", cut.string()}, &output), 0) << output;
  const std::string image = stick_.string() + "@@1M";
  ASSERT_EQ(RunTool({"minfo", "-i", image, "::"}, &output), 0) << output;
  EXPECT_NE(output.find("CCCOMA_X64F"), std::string::npos) << output;
  EXPECT_NE(output.find("FAT32"), std::string::npos) << output;
  ASSERT_EQ(RunTool({"mdir", "-/", "-i", image, "::"}, &output), 0) << output;
  EXPECT_NE(output.find("A long file name.txt"), std::string::npos) << output;

  const fs::path out = dir_.path() / "out";
  ASSERT_TRUE(CopyOutOfFat(stick_, 1 << 20, out, &output)) << output;
  EXPECT_EQ(HashTree(out), written);

  // Mounted again, the folder shows what the partition holds.
  auto again = Call(partition, "Filesystem", "Mount", Glib::VariantContainerBase::create_tuple(V<Options>({})));
  const fs::path second = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(again.get_child(0)).get().raw();
  EXPECT_EQ(HashTree(second), written);
}

TEST_F(StickGround, FormattingAgainTearsTheOldPartitionDownAndZeroesTheDrive) {
  std::string first;
  const fs::path folder = MakeStick(&first);
  WriteFile(folder / "old.txt", "old");
  Unmount(first);
  std::string second;
  const fs::path fresh = MakeStick(&second);
  EXPECT_TRUE(HashTree(fresh).empty()) << "a new filesystem holds nothing of the old one";
  std::string output;
  ASSERT_EQ(RunTool({"sfdisk", "--dump", stick_.string()}, &output), 0) << output;
  EXPECT_EQ(output.find("start=", output.find("start=") + 1), std::string::npos) << "one partition only: " << output;
}

TEST_F(StickGround, AStickWithTheDiscsFilesStartsInUefiFirmware) {
  const std::string missing = MissingTool({"qemu-system-x86_64", "grub-mkstandalone", "genisoimage", "wimlib-imagex"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
  if (!fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) GTEST_SKIP() << "OVMF is not installed";
  std::string why;
  StandInDisc setup;
  setup.wim_content_bytes = 1 << 20;
  const DiscFiles disc = MakeStandInDisc(dir_.path(), setup, &why);
  ASSERT_FALSE(disc.iso.empty()) << why;
  std::string partition;
  const fs::path folder = MakeStick(&partition);
  fs::copy(disc.tree, folder, fs::copy_options::recursive);
  WriteFile(folder / "sources" / "install.swm", "part one");
  Unmount(partition);

  const BootResult boot = BootStick(stick_, false, "stick-boot: done");
  ASSERT_TRUE(boot.started);
  ASSERT_TRUE(boot.matched) << boot.log;
  EXPECT_NE(boot.log.find("stick-boot: found marker"), std::string::npos) << boot.log;
  EXPECT_NE(boot.log.find(verify::Sha256Hex(disc.marker)), std::string::npos) << boot.log;
  EXPECT_NE(boot.log.find("stick-boot: has install.swm"), std::string::npos) << boot.log;
  EXPECT_EQ(boot.log.find("stick-boot: has install2.swm"), std::string::npos) << boot.log;
}

}  // namespace
}  // namespace korvela::test
