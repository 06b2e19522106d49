// The window "Write to USB drive" against the fake UDisks2 service on a bus
// of its own, with the real drive monitor, drive access and write job: the
// drives it lists as they come and go, the question before erasing, the
// write to a regular file standing in for the drive, and each way a write
// can fail, read from the window's own widgets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/media_texts.h"
#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "media/udisks_stick_access.h"
#include "media/windows_stick_texts.h"
#include "support/fake_udisks.h"
#include "support/image_fixtures.h"
#include "support/gtk/gtk_test_support.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "support/windows_stick.h"
#include "ui/stop_write_question.h"
#include "ui/write_drive_window.h"
#include "verify/sha256.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeUDisks;

void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

// A file of `size` bytes that holds no data yet: the drive's stand-in.
void MakeSparse(const fs::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

std::string ReadPrefix(const fs::path& path, std::size_t length) {
  std::string data = test::ReadFile(path);
  return data.substr(0, std::min(length, data.size()));
}

class WriteDriveWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    monitor = std::make_shared<media::UDisksDriveMonitor>();
    monitor->Start(bus.Connect());
    ASSERT_TRUE(test::SpinUntil([&] { return monitor->Ready(); }, 10s)) << "the monitor never heard from the fake";
    services.monitor = monitor;
    services.access = std::make_shared<media::UDisksDriveAccess>(bus.Connect());
    services.inhibit = [this](Gtk::Window&, const std::string& reason) -> std::function<void()> {
      inhibited.push_back(reason);
      return [this] { ++released; };
    };
    image_path = dir.path() / "debian-12.img";
    target = dir.path() / "drive";
  }

  void TearDown() override {
    if (window) window->hide();
    window.reset();
  }

  // A drive whose OpenDevice opens the file `target`, `drive_size` bytes.
  FakeUDisks::DrivePaths AddTargetDrive(const std::string& name = "sdx", std::uint64_t drive_size = 64ULL << 20) {
    MakeSparse(target, drive_size);
    FakeUDisks::DriveSetup setup;
    setup.name = name;
    setup.size = drive_size;
    setup.target = target.string();
    return bus.AddDrive(setup);
  }

  WriteDriveWindow& Open(ImageToWrite image) {
    window = std::make_unique<WriteDriveWindow>(nullptr, std::move(image), services, dir.path() / "Downloads");
    window->present();
    EXPECT_TRUE(test::SpinUntil([&] { return window->ImageInfo().has_value(); }, 10s)) << "the image was never read";
    return *window;
  }
  WriteDriveWindow& Open() { return Open(ImageToWrite{image_path, "SHA-256 verified"}); }

  // Chooses the drive, presses Write and answers the question.
  void WriteTo(const std::string& drive_path, int answer = kEraseConfirmed) {
    ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Choose(drive_path); }, 5s));
    ASSERT_TRUE(window->WriteButton.get_sensitive());
    Click(window->WriteButton);
    ASSERT_NE(window->Confirmation(), nullptr) << "Write asks first";
    window->Confirmation()->response(answer);
  }

  // Waits for the write to end and gives its message.
  std::string WaitForEnd(std::chrono::seconds timeout = 30s) {
    EXPECT_TRUE(test::SpinUntil([&] { return window->LastEnd().has_value(); }, timeout));
    return window->LastEnd() ? window->LastEnd()->message : std::string();
  }

  FakeUDisks bus;
  test::TempDir dir;
  std::shared_ptr<media::UDisksDriveMonitor> monitor;
  DriveServices services;
  std::vector<std::string> inhibited;
  int released = 0;
  fs::path image_path;
  fs::path target;
  std::unique_ptr<WriteDriveWindow> window;
};

TEST_F(WriteDriveWindowTest, DrivesAppearAndGoAsTheyArePluggedInAndPulledOut) {
  test::WriteFile(image_path, test::RandomBytes(1 << 20, 1));
  Open();
  EXPECT_EQ(window->Drives.Count(), 0u);
  EXPECT_TRUE(window->Drives.EmptyLabel.get_visible());
  EXPECT_EQ(std::string(window->Drives.EmptyLabel.get_text()), media::kNoDriveText);
  EXPECT_FALSE(window->WriteButton.get_sensitive());

  FakeUDisks::DriveSetup sandisk;
  const auto first = bus.AddDrive(sandisk);
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Count() == 1; }, 5s));
  EXPECT_EQ(window->Drives.RowTexts(), std::vector<std::string>{"SanDisk Ultra, 32.0 GB"});
  EXPECT_FALSE(window->Drives.EmptyLabel.get_visible());
  EXPECT_FALSE(window->WriteButton.get_sensitive()) << "no drive is chosen for the user";

  // Neither the computer's own disk nor a system device is offered.
  FakeUDisks::DriveSetup internal;
  internal.name = "sda";
  internal.vendor = "ATA";
  internal.model = "Samsung SSD";
  internal.removable = false;
  internal.bus = "ata";
  bus.AddDrive(internal);
  FakeUDisks::DriveSetup system = sandisk;
  system.name = "sdc";
  system.model = "System";
  system.hint_system = true;
  bus.AddDrive(system);
  FakeUDisks::DriveSetup kingston;
  kingston.name = "sdd";
  kingston.vendor = "Kingston";
  kingston.model = "DataTraveler";
  kingston.size = 4'000'000'000ULL;
  bus.AddDrive(kingston);
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Count() == 2; }, 5s));
  test::SpinFor(200ms);
  EXPECT_EQ(window->Drives.RowTexts(),
            (std::vector<std::string>{"SanDisk Ultra, 32.0 GB", "Kingston DataTraveler, 4.0 GB"}));

  ASSERT_TRUE(window->Drives.Choose(first.drive));
  EXPECT_TRUE(window->WriteButton.get_sensitive());
  bus.RemoveObject(first.drive);
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Count() == 1; }, 5s));
  EXPECT_EQ(window->Drives.RowTexts(), std::vector<std::string>{"Kingston DataTraveler, 4.0 GB"});
  EXPECT_FALSE(window->Drives.Chosen().has_value()) << "the pulled drive is no longer chosen";
  EXPECT_FALSE(window->WriteButton.get_sensitive());
}

TEST_F(WriteDriveWindowTest, TheDriveThatHoldsTheImageIsNotListed) {
  test::WriteFile(image_path, test::RandomBytes(1 << 20, 2));
  struct stat image_stat {};
  ASSERT_EQ(stat(image_path.c_str(), &image_stat), 0);
  // The image's filesystem is a partition of this drive.
  FakeUDisks::DriveSetup holder;
  holder.name = "sdh";
  holder.vendor = "Holder";
  const auto holding = bus.AddDrive(holder);
  bus.AddPartition(holding.drive, "sdh1", {"/media/holder"}, image_stat.st_dev);
  AddTargetDrive();
  Open();
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Count() >= 1; }, 5s));
  test::SpinFor(300ms);
  EXPECT_EQ(window->Drives.RowTexts(), std::vector<std::string>{"SanDisk Ultra, 67.1 MB"});
}

TEST_F(WriteDriveWindowTest, EraseAndWriteUnmountsOpensWritesVerifiesAndPowersOff) {
  const std::string image = test::RandomBytes((5 << 20) + 123, 3);
  test::WriteFile(image_path, image);
  const auto drive = AddTargetDrive();
  bus.AddPartition(drive.drive, "sdx1", {"/media/stick"});
  services.write_options.progress_interval = 1ms;
  Open();
  EXPECT_EQ(std::string(window->ImageName.get_text()), "debian-12.img");
  EXPECT_EQ(std::string(window->Verdict.get_text()), "SHA-256 verified");

  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Choose(drive.drive); }, 5s));
  Click(window->WriteButton);
  auto* question = window->Confirmation();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(std::string(question->Message.get_text()),
            "Erase SanDisk Ultra (67.1 MB)?\n\nEverything on the drive will be lost.");
  EXPECT_EQ(std::string(question->get_title()), "Erase the drive?");
  EXPECT_TRUE(bus.Calls().empty()) << "nothing is touched before the answer";
  // Every phase the window shows, in order, and the figures beside them.
  std::vector<std::string> phases;
  std::vector<std::string> figures;
  window->Progress.Phase.property_label().signal_changed().connect([&] {
    const std::string phase = window->Progress.Phase.get_text();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  });
  window->Progress.Bytes.property_label().signal_changed().connect(
      [&] { figures.push_back(window->Progress.Bytes.get_text()); });
  question->response(kEraseConfirmed);
  EXPECT_TRUE(window->Writing());
  EXPECT_TRUE(window->CancelButton.get_visible());
  EXPECT_FALSE(window->WriteButton.get_visible());
  EXPECT_EQ(inhibited.size(), 1u) << "suspend and log-out are held off while the drive is written";

  EXPECT_EQ(WaitForEnd(), media::kWrittenText);
  EXPECT_EQ(window->LastEnd()->outcome, media::WriteOutcome::Written);
  EXPECT_EQ(std::string(window->Status.get_text()), media::kWrittenText);
  EXPECT_TRUE(window->Status.get_visible());
  EXPECT_EQ(released, 1) << "the inhibitor goes with the write";
  EXPECT_FALSE(window->CancelButton.get_visible());
  EXPECT_EQ(ReadPrefix(target, image.size()), image) << "the drive holds the image byte for byte";
  const auto at = [&](const char* phase) { return std::find(phases.begin(), phases.end(), phase) - phases.begin(); };
  EXPECT_LT(at("Writing..."), at("Finishing...")) << testing::PrintToString(phases);
  EXPECT_LT(at("Finishing..."), at("Verifying...")) << testing::PrintToString(phases);
  EXPECT_LT(at("Verifying..."), static_cast<long>(phases.size())) << testing::PrintToString(phases);
  EXPECT_NE(std::find(figures.begin(), figures.end(), "5.2 MB of 5.2 MB"), figures.end())
      << testing::PrintToString(figures);

  const auto calls = bus.Calls();
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.method);
  EXPECT_EQ(names, (std::vector<std::string>{"Unmount", "OpenDevice", "Rescan", "PowerOff"}));
  for (const auto& call : calls) {
    if (call.method == "OpenDevice") {
      EXPECT_EQ(call.path, drive.block);
      EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(call.details.at("mode")).get(), "rw");
      EXPECT_EQ(call.Flags(), O_EXCL | O_DIRECT | O_CLOEXEC);
    }
    if (call.method == "PowerOff") {
      EXPECT_FALSE(call.TargetOpen()) << "the drive is powered off after the descriptor is closed";
    }
  }
}

TEST_F(WriteDriveWindowTest, ACompressedImageIsUnpackedOnTheWayToTheDrive) {
  const std::string image = test::SampleImage((3 << 20) + 7, 4);
  test::WriteFile(image_path.string() + ".xz", test::XzPack(image));
  const auto drive = AddTargetDrive();
  Open(ImageToWrite{image_path.string() + ".xz"});
  EXPECT_EQ(std::string(window->ImageDetails.get_text()), "xz, 3.1 MB unpacked");
  WriteTo(drive.drive);
  EXPECT_EQ(WaitForEnd(), media::kWrittenText);
  EXPECT_EQ(ReadPrefix(target, image.size()), image);
}

TEST_F(WriteDriveWindowTest, AWindowsInstallationImageIsRefusedAndHybridImagesAreNot) {
  const auto drive = AddTargetDrive();
  const fs::path windows = dir.path() / "Win11_24H2_English_x64.iso";
  test::WriteFile(windows, test::MakeIsoImage({}));
  Open(ImageToWrite{windows});
  EXPECT_EQ(window->ImageInfo()->kind, media::ImageKind::WindowsInstaller);
  EXPECT_EQ(std::string(window->Status.get_text()), media::kWindowsImageText);
  EXPECT_TRUE(window->Status.get_visible());
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Choose(drive.drive); }, 5s));
  EXPECT_FALSE(window->WriteButton.get_sensitive()) << "a drive is chosen, but the image cannot go to it";
  Click(window->WriteButton);
  EXPECT_EQ(window->Confirmation(), nullptr);

  // An image made for USB drives, with its boot record, is written as it is.
  const fs::path hybrid = dir.path() / "hybrid.iso";
  test::WriteFile(hybrid, test::MakeIsoImage({.hybrid_mbr = true}));
  Open(ImageToWrite{hybrid});
  EXPECT_EQ(window->ImageInfo()->kind, media::ImageKind::Raw);
  EXPECT_FALSE(window->Status.get_visible());
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Choose(drive.drive); }, 5s));
  EXPECT_TRUE(window->WriteButton.get_sensitive());
}

TEST_F(WriteDriveWindowTest, AWindowsDiscBecomesAnInstallerStickWhereTheProgramCanMakeOne) {
  const std::string missing = test::MissingTool({"genisoimage", "wimlib-imagex", "sfdisk", "mkfs.fat", "mcopy"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
  services.stick = std::make_shared<media::UDisksStickAccess>(bus.Connect());
  services.stick_limits.fat_file_limit = 32 << 20;
  services.stick_limits.wim_part_bytes = 16 << 20;
  test::StandInDisc setup;
  setup.grub_loader = false;
  std::string why;
  const auto disc = test::MakeStandInDisc(dir.path() / "disc", setup, &why);
  ASSERT_FALSE(disc.iso.empty()) << why;
  const auto drive = AddTargetDrive("sdx", 128 << 20);
  Open(ImageToWrite{disc.iso});
  EXPECT_EQ(window->ImageInfo()->kind, media::ImageKind::WindowsInstaller);
  EXPECT_EQ(std::string(window->WriteButton.get_label()), media::kMakeWindowsStickText);
  EXPECT_TRUE(test::SpinUntil(
      [&] {
        return std::string(window->Status.get_text()) ==
               std::string(media::kWindowsStickBody) + " " + media::kWindowsStickSecureBootText;
      },
      10s))
      << "the disc brings its own UEFI loader: " << window->Status.get_text();
  WriteTo(drive.drive);
  EXPECT_EQ(WaitForEnd(120s), media::kWindowsStickDoneText);
  EXPECT_EQ(bus.CallNames(),
            (std::vector<std::string>{"Format", "CreatePartitionAndFormat", "Mount", "Unmount", "PowerOff"}));
  EXPECT_FALSE(fs::exists(dir.path() / "Downloads" / ".korvela-partial" / "install.wim"));
}

TEST_F(WriteDriveWindowTest, AnImageWhoseNameIsNotUtf8IsShownReadably) {
  const fs::path odd = dir.path() / "image-\xff\xfe.img";
  test::WriteFile(odd, test::RandomBytes(1 << 20, 10));
  Open(ImageToWrite{odd});
  const Glib::ustring shown = window->ImageName.get_text();
  EXPECT_TRUE(shown.validate());
  EXPECT_EQ(shown.substr(0, 6), "image-") << shown;
  EXPECT_EQ(window->ImageInfo()->kind, media::ImageKind::Raw) << "the file itself is read by its real name";
}

TEST_F(WriteDriveWindowTest, AnImageLargerThanTheDriveIsRefusedBeforeAnythingIsOpened) {
  MakeSparse(image_path, 4'700'000'000ULL);
  FakeUDisks::DriveSetup small;
  small.size = 4'000'000'000ULL;
  small.target = target.string();
  const auto drive = bus.AddDrive(small);
  Open();
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Choose(drive.drive); }, 5s));
  Click(window->WriteButton);
  EXPECT_EQ(window->Confirmation(), nullptr) << "no drive is offered for erasing that the image does not fit";
  EXPECT_EQ(std::string(window->Status.get_text()), "The image needs 4.7 GB; the drive holds only 4.0 GB.");
  test::SpinFor(200ms);
  EXPECT_TRUE(bus.Calls().empty());
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(WriteDriveWindowTest, CancelledQuestionAndDismissedPasswordLeaveTheDriveAsItWas) {
  test::WriteFile(image_path, test::RandomBytes(1 << 20, 5));
  const auto drive = AddTargetDrive();
  Open();
  WriteTo(drive.drive, kEraseCancelled);
  test::SpinFor(200ms);
  EXPECT_FALSE(window->Writing());
  EXPECT_TRUE(bus.Calls().empty());

  bus.FailNext("OpenDevice", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "The user dismissed the dialog");
  WriteTo(drive.drive);
  EXPECT_EQ(WaitForEnd(), media::kNotAuthorizedText);
  EXPECT_EQ(window->LastEnd()->outcome, media::WriteOutcome::Failed);
  EXPECT_EQ(std::string(window->Status.get_text()), media::kNotAuthorizedText);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(test::ReadFile(target), std::string(64 << 20, '\0')) << "nothing was written";
  EXPECT_TRUE(window->WriteButton.get_sensitive()) << "the user may try again";
}

TEST_F(WriteDriveWindowTest, TheWindowListsTheJobsStepsAndTheStepItStoppedIn) {
  test::WriteFile(image_path, test::RandomBytes(1 << 20, 8));
  Open();
  EXPECT_FALSE(window->Steps.get_visible()) << "no steps before a write";
  char name = 'a';
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> steps;
  } cases[] = {
      {"written",
       {},
       {"Check the image: done", "Unmount the drive: done", "Get permission to write: done", "Write: done",
        "Finish writing: done", "Verify: done", "Close the drive: done", "Eject: done"}},
      {"the password dismissed",
       [&] {
         bus.FailNext("OpenDevice", "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
                      "The user dismissed the dialog");
       },
       {"Check the image: done", "Unmount the drive: done", "Get permission to write: stopped", "Write: to come",
        "Finish writing: to come", "Verify: to come", "Close the drive: to come", "Eject: to come"}},
      // A read-back that differs: the close still runs, the verify stopped.
      {"read back different",
       [&] {
         services.write_options.before_verify = [this] {
           const int fd = ::open(target.c_str(), O_WRONLY);
           ASSERT_GE(fd, 0);
           ASSERT_EQ(::pwrite(fd, "x", 1, 4096), 1);
           ::close(fd);
         };
       },
       {"Check the image: done", "Unmount the drive: done", "Get permission to write: done", "Write: done",
        "Finish writing: done", "Verify: stopped", "Close the drive: done", "Eject: to come"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    services.write_options.before_verify = nullptr;
    if (c.arrange) c.arrange();
    // The window takes its settings when it is made; a written drive is
    // powered off and goes, so each case has one of its own.
    window->hide();
    window.reset();
    const auto drive = AddTargetDrive(std::string("sd") + name++);
    Open();
    WriteTo(drive.drive);
    ASSERT_TRUE(window->Steps.get_visible());
    EXPECT_EQ(window->Steps.StepTexts().front(), "Check the image: running");
    WaitForEnd();
    EXPECT_EQ(window->Steps.StepTexts(), c.steps);
    EXPECT_TRUE(window->Steps.get_visible()) << "the steps stay to show where it stopped";
  }
}

TEST_F(WriteDriveWindowTest, SeveralCheckedDrivesAreAskedAboutOnceAndEachEndsItsOwnWay) {
  const std::string image = test::RandomBytes(2 << 20, 12);
  test::WriteFile(image_path, image);
  services.make_access = [this] { return std::make_shared<media::UDisksDriveAccess>(bus.Connect()); };
  services.write_options.block_size = 256 * 1024;
  services.write_options.after_block = [](std::uint64_t) { std::this_thread::sleep_for(30ms); };
  const struct {
    const char* name;
    const char* vendor;
    const char* model;
  } sticks[] = {{"sdx", "SanDisk", "Ultra"}, {"sdy", "Kingston", "DataTraveler"}, {"sdz", "Verbatim", "Store"}};
  std::vector<std::string> drives;
  for (const auto& stick : sticks) {
    const fs::path file = dir.path() / stick.name;
    MakeSparse(file, 16 << 20);
    FakeUDisks::DriveSetup setup;
    setup.name = stick.name;
    setup.vendor = stick.vendor;
    setup.model = stick.model;
    setup.size = 16 << 20;
    setup.target = file.string();
    drives.push_back(bus.AddDrive(setup).drive);
  }
  Open();
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Count() == 3; }, 5s));
  EXPECT_FALSE(window->WriteButton.get_sensitive());
  // Space on a row checks it, and again unchecks it.
  ASSERT_TRUE(window->Drives.Choose(drives[0]));
  window->Drives.FocusRow();
  const std::string id = std::to_string(test::X11WindowId(*window));
  test::Xdotool("windowfocus --sync " + id);
  window->Drives.FocusRow();
  test::Xdotool("key --window " + id + " space");
  EXPECT_TRUE(test::SpinUntil([&] { return window->Drives.Checked().size() == 1; }, 5s));
  test::Xdotool("key --window " + id + " space");
  EXPECT_TRUE(test::SpinUntil([&] { return window->Drives.Checked().empty(); }, 5s));
  ASSERT_TRUE(window->Drives.Choose(drives[0]) && window->Drives.SetChecked(drives[0], false));
  for (const std::string& drive : drives) ASSERT_TRUE(window->Drives.SetChecked(drive, true));
  ASSERT_TRUE(window->WriteButton.get_sensitive()) << "checked drives are what Write writes to";
  Click(window->WriteButton);
  ASSERT_NE(window->Confirmation(), nullptr);
  EXPECT_EQ(std::string(window->Confirmation()->Message.get_text()),
            "Erase SanDisk Ultra (16.8 MB), Kingston DataTraveler (16.8 MB) and Verbatim Store (16.8 MB)?\n\n"
            "Everything on these drives will be lost.");
  EXPECT_TRUE(bus.Calls().empty()) << "nothing is touched before the answer";
  window->Confirmation()->response(kEraseConfirmed);
  EXPECT_TRUE(window->Writing());
  ASSERT_EQ(window->Group.Count(), 3u);
  EXPECT_EQ(inhibited.size(), 1u);
  // Cancel for the second drive alone, once it writes.
  ASSERT_TRUE(test::SpinUntil(
      [&] { return window->Group.StatusText(1) == media::PhaseText(media::WritePhase::Writing); }, 10s));
  Click(window->Group.CancelButton(1));
  WaitForEnd();
  EXPECT_EQ(window->Group.StatusText(0), media::kWrittenText);
  EXPECT_EQ(window->Group.StatusText(1), media::kCancelledIncompleteText);
  EXPECT_EQ(window->Group.StatusText(2), media::kWrittenText);
  EXPECT_EQ(window->LastEnd()->outcome, media::WriteOutcome::Cancelled);
  EXPECT_EQ(std::string(window->Status.get_text()), "2 of 3 drives written and verified.");
  EXPECT_EQ(released, 1);
  for (const char* name : {"sdx", "sdz"}) EXPECT_TRUE(ReadPrefix(dir.path() / name, image.size()) == image) << name;
  EXPECT_FALSE(ReadPrefix(dir.path() / "sdy", image.size()) == image);
}

TEST_F(WriteDriveWindowTest, ADrivePulledOutWhileTheQuestionIsOpenIsNotWritten) {
  test::WriteFile(image_path, test::RandomBytes(1 << 20, 8));
  const auto drive = AddTargetDrive();
  Open();
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Choose(drive.drive); }, 5s));
  Click(window->WriteButton);
  auto* question = window->Confirmation();
  ASSERT_NE(question, nullptr);
  bus.RemoveObject(drive.drive);
  ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Count() == 0; }, 5s));
  EXPECT_EQ(window->Confirmation(), nullptr) << "the question about a drive that is gone goes with it";
  EXPECT_FALSE(window->Writing());
  EXPECT_EQ(std::string(window->Status.get_text()), media::kRemovedText);
  test::SpinFor(200ms);
  EXPECT_TRUE(bus.Calls().empty());
  EXPECT_TRUE(inhibited.empty());
}

TEST_F(WriteDriveWindowTest, AnotherMediumInTheDriveWhileTheQuestionIsOpenIsNotWritten) {
  const struct {
    const char* what;
    bool on_block;
    const char* interface;
    const char* property;
    Glib::VariantBase value;
    const char* text;
  } cases[] = {
      {"a card of another size", false, "org.freedesktop.UDisks2.Drive", "Size",
       Glib::Variant<guint64>::create(128ULL << 20), media::kDriveChangedText},
      {"the card taken out", false, "org.freedesktop.UDisks2.Drive", "MediaAvailable",
       Glib::Variant<bool>::create(false), media::kRemovedText},
      {"another device", true, "org.freedesktop.UDisks2.Block", "DeviceNumber", Glib::Variant<guint64>::create(0x821),
       media::kDriveChangedText},
  };
  test::WriteFile(image_path, test::RandomBytes(1 << 20, 8));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto drive = AddTargetDrive(std::string("sd") + c.property);
    Open();
    ASSERT_TRUE(test::SpinUntil([&] { return window->Drives.Choose(drive.drive); }, 5s));
    Click(window->WriteButton);
    ASSERT_NE(window->Confirmation(), nullptr);
    bus.ClearCalls();
    bus.SetProperty(c.on_block ? drive.block : drive.drive, c.interface, c.property, c.value);
    ASSERT_TRUE(test::SpinUntil([&] { return window->Confirmation() == nullptr; }, 5s))
        << "the question about the medium that was there goes with it";
    EXPECT_FALSE(window->Writing());
    EXPECT_EQ(std::string(window->Status.get_text()), c.text);
    test::SpinFor(100ms);
    EXPECT_TRUE(bus.Calls().empty());
    window->hide();
  }
  EXPECT_TRUE(inhibited.empty());
}

TEST_F(WriteDriveWindowTest, AVerifiedImageChangedBeforeTheWriteIsNotCalledWritten) {
  const std::string image = test::RandomBytes(2 << 20, 15);
  test::WriteFile(image_path, image);
  const auto drive = AddTargetDrive();
  Open(ImageToWrite{image_path, "SHA-256 verified", verify::Sha256Hex(image)});
  bus.HoldNext("OpenDevice");
  WriteTo(drive.drive);
  ASSERT_TRUE(test::SpinUntil(
      [&] { return std::string(window->Progress.Phase.get_text()) == media::PhaseText(media::WritePhase::Opening); },
      5s));
  // While the password is asked for, someone writes into the file.
  {
    std::fstream file(image_path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1 << 20);
    file.put('!');
  }
  bus.Release("OpenDevice");
  EXPECT_EQ(WaitForEnd(), media::kImageChangedText);
  EXPECT_EQ(window->LastEnd()->outcome, media::WriteOutcome::Failed);
  EXPECT_TRUE(window->Status.has_css_class("write-failed"));
}

TEST_F(WriteDriveWindowTest, CancelWhileThePasswordIsAskedForStopsTheWrite) {
  test::WriteFile(image_path, test::RandomBytes(1 << 20, 6));
  const auto drive = AddTargetDrive();
  Open();
  bus.HoldNext("OpenDevice");
  WriteTo(drive.drive);
  ASSERT_TRUE(test::SpinUntil(
      [&] { return std::string(window->Progress.Phase.get_text()) == media::PhaseText(media::WritePhase::Opening); },
      5s));
  ASSERT_TRUE(window->CancelButton.get_sensitive());
  // Closing the window while it writes asks first, and keeping on is the
  // default: the job goes on.
  window->close();
  EXPECT_TRUE(window->get_visible());
  ASSERT_NE(window->StopQuestion(), nullptr);
  EXPECT_EQ(std::string(window->StopQuestion()->Message.get_text()), kStopWriteText);
  window->StopQuestion()->response(GTK_RESPONSE_DELETE_EVENT);
  EXPECT_TRUE(window->Writing());
  EXPECT_TRUE(window->CancelButton.get_sensitive());
  // Told to stop, it cancels; the window stays to say what that left.
  window->close();
  ASSERT_NE(window->StopQuestion(), nullptr);
  window->StopQuestion()->response(kStopWriting);
  EXPECT_TRUE(window->get_visible());
  EXPECT_FALSE(window->CancelButton.get_sensitive());
  bus.Release("OpenDevice");
  const std::string message = WaitForEnd();
  EXPECT_EQ(window->LastEnd()->outcome, media::WriteOutcome::Cancelled);
  EXPECT_EQ(message, media::kCancelledBeforeText);
  EXPECT_EQ(released, 1);
}

TEST_F(WriteDriveWindowTest, ADriveThatReadsBackOtherDataIsReportedAndNotCalledWritten) {
  const std::string image = test::RandomBytes(2 << 20, 7);
  test::WriteFile(image_path, image);
  const auto drive = AddTargetDrive();
  // What a counterfeit stick does: the data is gone by the time it is read.
  services.write_options.before_verify = [this] {
    const int fd = ::open(target.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "X", 1, 4096), 1);
    ::close(fd);
  };
  Open();
  WriteTo(drive.drive);
  EXPECT_EQ(WaitForEnd(), media::kMismatchText);
  EXPECT_EQ(window->LastEnd()->outcome, media::WriteOutcome::Failed);
  EXPECT_TRUE(window->Status.has_css_class("write-failed"));
}

}  // namespace
}  // namespace korvela::ui
