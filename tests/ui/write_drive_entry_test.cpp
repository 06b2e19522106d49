// Where the window "Write to USB drive" is opened from: a finished download's
// "Write to USB drive..." in the downloads window, which refuses a file that
// does not match its vendor's checksum, and the main window's File menu.

#include <gtest/gtest.h>

#include <giomm/menumodel.h>

#include <fstream>
#include <thread>

#include "browser/loader_state.h"
#include "media/media_texts.h"
#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "support/fake_desktop.h"
#include "support/fake_udisks.h"
#include "support/gtk/fake_browser.h"
#include "support/gtk/gtk_test_support.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "toolkit/gui_thread.h"
#include "ui/downloads_dialog.h"
#include "ui/main_window.h"
#include "ui/stop_write_question.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
using downloads::ChecksumVerdict;

void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

std::shared_ptr<downloads::DownloadItem> Finished(downloads::DownloadList& list, const std::string& name,
                                                  ChecksumVerdict verdict) {
  auto item = list.Add("https://vendor.example/" + name);
  item->Complete("/tmp/" + name);
  downloads::ChecksumCheck check;
  check.verdict = verdict;
  // As the verifier marks a checksum that the vendor's own site published.
  check.published_on = "vendor.example";
  check.from_vendor = true;
  item->SetChecksum(check);
  return item;
}

TEST(WriteDriveEntry, AFinishedDownloadIsOfferedAndOneThatDoesNotMatchIsRefused) {
  downloads::DownloadList list("/tmp");
  test::FakeDesktop desktop;
  Gtk::Window parent;
  DownloadsDialog dialog(parent, list, desktop);
  std::vector<ImageToWrite> requested;
  dialog.signal_write_requested().connect([&](const ImageToWrite& image) { requested.push_back(image); });

  auto running = list.Add("https://vendor.example/running.iso");
  auto verified = Finished(list, "verified.iso", ChecksumVerdict::Verified);
  auto mismatch = Finished(list, "mismatch.iso", ChecksumVerdict::Mismatch);
  auto pending = Finished(list, "pending.iso", ChecksumVerdict::Pending);
  auto unpublished = Finished(list, "unpublished.iso", ChecksumVerdict::NotFound);
  EXPECT_FALSE(dialog.RowFor(running->Id())->WriteButton.get_visible()) << "only a finished file can be written";
  for (const auto& item : {verified, mismatch, pending, unpublished}) {
    EXPECT_TRUE(dialog.RowFor(item->Id())->WriteButton.get_visible()) << item->FileName();
  }

  // The button stays on a file that does not match, and says why it is
  // not written.
  Click(dialog.RowFor(mismatch->Id())->WriteButton);
  Click(dialog.RowFor(pending->Id())->WriteButton);
  EXPECT_TRUE(requested.empty());
  EXPECT_EQ(desktop.messages, (std::vector<std::string>{kMismatchRefusalText, kPendingRefusalText}));

  Click(dialog.RowFor(verified->Id())->WriteButton);
  Click(dialog.RowFor(unpublished->Id())->WriteButton);
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0].path, "/tmp/verified.iso");
  EXPECT_EQ(requested[0].verdict, "SHA-256 verified");
  EXPECT_EQ(requested[1].path, "/tmp/unpublished.iso");
  EXPECT_EQ(requested[1].verdict, "No published checksum found");
  EXPECT_EQ(desktop.messages.size(), 2u);
}

TEST(WriteDriveEntry, ABadOrRevokedSignatureRefusesTheWriteWhateverTheChecksumSays) {
  using downloads::SignatureVerdict;
  const struct {
    ChecksumVerdict checksum;
    SignatureVerdict signature;
    std::optional<std::string> refusal;
  } cases[] = {
      {ChecksumVerdict::Verified, SignatureVerdict::Signed, std::nullopt},
      {ChecksumVerdict::Verified, SignatureVerdict::None, std::nullopt},
      {ChecksumVerdict::Verified, SignatureVerdict::Bad, kBadSignatureRefusalText},
      {ChecksumVerdict::Verified, SignatureVerdict::KeyNotValid, kKeyNotValidRefusalText},
      {ChecksumVerdict::NotFound, SignatureVerdict::Bad, kBadSignatureRefusalText},
      {ChecksumVerdict::NotFound, SignatureVerdict::KeyNotValid, kKeyNotValidRefusalText},
      {ChecksumVerdict::Mismatch, SignatureVerdict::Signed, kMismatchRefusalText},
      {ChecksumVerdict::Pending, SignatureVerdict::NotLookedFor, kPendingRefusalText},
  };
  downloads::DownloadList list("/tmp");
  for (const auto& c : cases) {
    auto item = Finished(list, "image.iso", c.checksum);
    downloads::ChecksumCheck check = item->Checksum();
    check.signature.verdict = c.signature;
    item->SetChecksum(check);
    EXPECT_EQ(WriteRefusal(*item), c.refusal) << static_cast<int>(c.checksum) << " " << static_cast<int>(c.signature);
  }
}

TEST(WriteDriveEntry, AFileChosenFromDiskIsKnownAsTheDownloadItIsUnderAnyName) {
  test::TempDir dir;
  downloads::DownloadList list(dir.path());
  auto finished = [&](const std::string& name, ChecksumVerdict verdict) {
    test::WriteFile(dir.path() / name, test::RandomBytes(4096, static_cast<unsigned>(name.size())));
    auto item = list.Add("https://vendor.example/" + name);
    item->Complete(dir.path() / name);
    item->SetSha256(std::string(64, 'a'));
    downloads::ChecksumCheck check;
    check.verdict = verdict;
    check.published_on = "vendor.example";
    check.from_vendor = true;
    item->SetChecksum(check);
    return item;
  };
  finished("verified.iso", ChecksumVerdict::Verified);
  finished("mismatch.iso", ChecksumVerdict::Mismatch);
  auto bad_signature = finished("signed.iso", ChecksumVerdict::Verified);
  downloads::ChecksumCheck check = bad_signature->Checksum();
  check.signature.verdict = downloads::SignatureVerdict::Bad;
  bad_signature->SetChecksum(check);
  test::WriteFile(dir.path() / "other.img", "never downloaded");
  // The same files under other names: a hard link, and a file moved.
  std::filesystem::create_hard_link(dir.path() / "mismatch.iso", dir.path() / "renamed.iso");
  std::filesystem::create_directory(dir.path() / "kept");
  std::filesystem::rename(dir.path() / "verified.iso", dir.path() / "kept" / "debian.iso");
  std::filesystem::rename(dir.path() / "signed.iso", dir.path() / "kept" / "signed.iso");

  const struct {
    const char* chosen;
    std::optional<std::string> refusal;
    std::string verdict;
    std::string sha256;
  } cases[] = {
      {"kept/debian.iso", std::nullopt, "SHA-256 verified", std::string(64, 'a')},
      {"mismatch.iso", kMismatchRefusalText, {}, {}},
      {"renamed.iso", kMismatchRefusalText, {}, {}},
      {"kept/signed.iso", kBadSignatureRefusalText, {}, {}},
      {"other.img", std::nullopt, kNotCheckedText, {}},
      {"missing.img", std::nullopt, kNotCheckedText, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    const ChosenImage chosen = ImageOfChosenFile(dir.path() / c.chosen, list);
    EXPECT_EQ(chosen.refusal, c.refusal);
    EXPECT_EQ(chosen.image.path, dir.path() / c.chosen);
    if (c.refusal) continue;
    EXPECT_EQ(chosen.image.verdict, c.verdict);
    EXPECT_EQ(chosen.image.verified_sha256, c.sha256);
  }
}

struct MainWindowFixture {
  browser::LoaderState loader;
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  int services_made = 0;
  DriveServices services;
  // The program's write service; null: the window keeps its own.
  media::WriteService* writes = nullptr;

  std::unique_ptr<TMiniBrowserFrm> MakeWindow() {
    loader.MarkInitialized();
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    deps.drive_services = [this] {
      ++services_made;
      return services;
    };
    deps.writes = writes;
    return std::make_unique<TMiniBrowserFrm>(std::move(deps));
  }
};

TEST(WriteDriveEntry, TheDownloadsWindowOpensTheWriteWindowForTheFile) {
  MainWindowFixture f;
  auto window = f.MakeWindow();
  window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.log.creations > 0; }, 5s));
  auto item = Finished(window->Downloads(), "debian.iso", ChecksumVerdict::Verified);
  window->ShowDownloadsDialog();
  EXPECT_EQ(f.services_made, 0) << "the drive services are made when first needed, not at start";
  Click(window->DownloadsWindow()->RowFor(item->Id())->WriteButton);
  auto* writer = window->WriteDriveWindowShown();
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->get_visible());
  EXPECT_EQ(std::string(writer->get_title()), "Write to USB drive");
  EXPECT_EQ(writer->Image().path, "/tmp/debian.iso");
  EXPECT_EQ(std::string(writer->Verdict.get_text()), "SHA-256 verified");
  EXPECT_EQ(f.services_made, 1);

  // A file chosen from disk comes without a verdict; the services are kept.
  window->ShowWriteDriveWindow(ImageToWrite{"/tmp/other.img"});
  writer = window->WriteDriveWindowShown();
  EXPECT_EQ(writer->Image().path, "/tmp/other.img");
  EXPECT_EQ(std::string(writer->Verdict.get_text()), kNotCheckedText);
  EXPECT_EQ(f.services_made, 1);
  writer->hide();
}

TEST(WriteDriveEntry, ASecondImageWhileADriveIsWrittenIsRefusedAndTheWriteComesUp) {
  test::FakeUDisks bus;
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  test::TempDir dir;
  test::WriteFile(dir.path() / "first.img", test::RandomBytes(1 << 20, 9));
  std::ofstream(dir.path() / "drive").close();
  std::filesystem::resize_file(dir.path() / "drive", 16 << 20);
  test::FakeUDisks::DriveSetup setup;
  setup.size = 16 << 20;
  setup.target = (dir.path() / "drive").string();
  const auto drive = bus.AddDrive(setup);
  MainWindowFixture f;
  auto monitor = std::make_shared<media::UDisksDriveMonitor>();
  monitor->Start(bus.Connect());
  f.services.monitor = monitor;
  f.services.access = std::make_shared<media::UDisksDriveAccess>(bus.Connect());
  auto window = f.MakeWindow();

  window->ShowWriteDriveWindow(ImageToWrite{dir.path() / "first.img"});
  auto* writer = window->WriteDriveWindowShown();
  ASSERT_TRUE(test::SpinUntil([&] { return writer->ImageInfo() && writer->Drives.Choose(drive.drive); }, 10s));
  bus.HoldNext("OpenDevice");
  writer->WriteClicked();
  ASSERT_NE(writer->Confirmation(), nullptr);
  writer->Confirmation()->response(kEraseConfirmed);
  ASSERT_TRUE(writer->Writing());

  window->ShowWriteDriveWindow(ImageToWrite{dir.path() / "second.img"});
  EXPECT_EQ(window->WriteDriveWindowShown(), writer) << "the window that writes stays";
  EXPECT_EQ(writer->Image().path, dir.path() / "first.img");
  EXPECT_EQ(
      f.desktop.messages,
      std::vector<std::string>{"A drive is being written: wait for the write to end before writing another image."});
  writer->CancelClicked();
  bus.Release("OpenDevice");
  EXPECT_TRUE(test::SpinUntil([&] { return writer->LastEnd().has_value(); }, 20s));
  writer->hide();
}

TEST(WriteDriveEntry, AFileChosenFromTheFileMenuIsRefusedAsItsDownloadIs) {
  MainWindowFixture f;
  auto window = f.MakeWindow();
  test::TempDir dir;
  test::WriteFile(dir.path() / "tampered.iso", "not what the vendor published");
  auto item = window->Downloads().Add("https://vendor.example/tampered.iso");
  item->Complete(dir.path() / "tampered.iso");
  downloads::ChecksumCheck check;
  check.verdict = ChecksumVerdict::Mismatch;
  item->SetChecksum(check);
  std::filesystem::create_hard_link(dir.path() / "tampered.iso", dir.path() / "debian-12.iso");

  window->WriteChosenFile(dir.path() / "debian-12.iso");
  EXPECT_EQ(window->WriteDriveWindowShown(), nullptr);
  EXPECT_EQ(f.desktop.messages, std::vector<std::string>{kMismatchRefusalText});

  // A file the program never downloaded is offered, as not checked.
  test::WriteFile(dir.path() / "own.img", "an image of my own");
  window->WriteChosenFile(dir.path() / "own.img");
  ASSERT_NE(window->WriteDriveWindowShown(), nullptr);
  EXPECT_EQ(std::string(window->WriteDriveWindowShown()->Verdict.get_text()), kNotCheckedText);
  window->WriteDriveWindowShown()->hide();
}

// The main window with a write held at the password prompt, as a user
// who closes the program while a drive is written has it.
struct WritingFixture : MainWindowFixture {
  test::FakeUDisks bus;
  test::TempDir dir;
  std::unique_ptr<TMiniBrowserFrm> window;
  WriteDriveWindow* writer = nullptr;

  // Held: the password prompt never answers until Release; else a slow
  // drive, a few blocks a second.
  bool Start(bool held = true) {
    if (!bus.ok()) return false;
    test::WriteFile(dir.path() / "image.img", test::RandomBytes(4 << 20, 9));
    services.write_options.block_size = 256 * 1024;
    services.write_options.after_block = [](std::uint64_t) { std::this_thread::sleep_for(50ms); };
    std::ofstream(dir.path() / "drive").close();
    std::filesystem::resize_file(dir.path() / "drive", 16 << 20);
    test::FakeUDisks::DriveSetup setup;
    setup.size = 16 << 20;
    setup.target = (dir.path() / "drive").string();
    const auto drive = bus.AddDrive(setup);
    auto drives = std::make_shared<media::UDisksDriveMonitor>();
    drives->Start(bus.Connect());
    services.monitor = drives;
    services.access = std::make_shared<media::UDisksDriveAccess>(bus.Connect());
    window = MakeWindow();
    window->present();
    window->ShowWriteDriveWindow(ImageToWrite{dir.path() / "image.img"});
    writer = window->WriteDriveWindowShown();
    EXPECT_TRUE(test::SpinUntil([&] { return writer->ImageInfo() && writer->Drives.Choose(drive.drive); }, 10s));
    if (held) bus.HoldNext("OpenDevice");
    writer->WriteClicked();
    EXPECT_NE(writer->Confirmation(), nullptr);
    writer->Confirmation()->response(kEraseConfirmed);
    return writer->Writing();
  }
};

TEST(WriteDriveEntry, ClosingTheMainWindowWhileADriveIsWrittenAsksAndKeepsWritingByDefault) {
  WritingFixture f;
  if (!f.bus.ok()) GTEST_SKIP() << f.bus.error();
  ASSERT_TRUE(f.Start());
  // Enter, Escape or the question's own close button all keep writing.
  for (const int answer : {kKeepWriting, static_cast<int>(GTK_RESPONSE_DELETE_EVENT)}) {
    f.window->close();
    ASSERT_NE(f.writer->StopQuestion(), nullptr);
    EXPECT_EQ(std::string(f.writer->StopQuestion()->Message.get_text()), kStopWriteText);
    EXPECT_TRUE(f.window->get_visible());
    f.writer->StopQuestion()->response(answer);
    test::SpinFor(100ms);
    EXPECT_TRUE(f.writer->Writing());
    EXPECT_TRUE(f.window->get_visible()) << "kept writing, the program stays";
  }
  // Told to stop, the write ends first and the main window closes after.
  f.window->close();
  ASSERT_NE(f.writer->StopQuestion(), nullptr);
  f.writer->StopQuestion()->response(kStopWriting);
  f.bus.Release("OpenDevice");
  ASSERT_TRUE(test::SpinUntil([&] { return !f.window->get_visible(); }, 20s));
  ASSERT_TRUE(f.writer->LastEnd());
  EXPECT_EQ(f.writer->LastEnd()->outcome, media::WriteOutcome::Cancelled);
}

TEST(WriteDriveEntry, ATerminationRequestStopsTheWriteAndSaysWhatItLeft) {
  WritingFixture f;
  if (!f.bus.ok()) GTEST_SKIP() << f.bus.error();
  ASSERT_TRUE(f.Start(false));
  ASSERT_TRUE(test::SpinUntil(
      [&] { return std::string(f.writer->Progress.Phase.get_text()) == media::PhaseText(media::WritePhase::Writing); },
      10s));
  std::vector<std::string> told;
  f.window->WriteQuitGuard().CloseForTermination([&](const std::string& text) { told.push_back(text); });
  EXPECT_EQ(f.writer->StopQuestion(), nullptr) << "nobody is there to answer";
  EXPECT_TRUE(f.window->get_visible()) << "the window closes once the write has stopped";
  ASSERT_TRUE(test::SpinUntil([&] { return !f.window->get_visible(); }, 20s));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::string("A drive was being written when the program was asked to end. ") +
                         media::kCancelledIncompleteText);

  // With no write, it simply closes.
  MainWindowFixture idle;
  auto window = idle.MakeWindow();
  window->present();
  told.clear();
  window->WriteQuitGuard().CloseForTermination([&](const std::string& text) { told.push_back(text); });
  EXPECT_FALSE(window->get_visible());
  EXPECT_TRUE(told.empty());
}

TEST(WriteDriveEntry, TheProgramsWritesOutliveTheirWindowsAndQuittingStillAsks) {
  media::WriteService writes(toolkit::GuiThreadPoster());
  const auto take_windows_away = [](WritingFixture& f) {
    f.window->hide();
    f.window.reset();
    f.writer = nullptr;
  };
  {
    // Held at the password prompt, the windows go: the write goes on and
    // ends as written once the prompt is answered.
    WritingFixture f;
    if (!f.bus.ok()) GTEST_SKIP() << f.bus.error();
    f.writes = &writes;
    ASSERT_TRUE(f.Start());
    take_windows_away(f);
    ASSERT_TRUE(writes.Writing());
    // The call reaches the fake service, which holds it, before it is let go.
    test::SpinFor(300ms);
    ASSERT_EQ(writes.Running().size(), 1u);
    EXPECT_EQ(writes.Running()[0]->Phase(), media::WritePhase::Opening);
    f.bus.Release("OpenDevice");
    ASSERT_TRUE(test::SpinUntil([&] { return !writes.Writing(); }, 30s));
    ASSERT_TRUE(writes.LastEnd());
    EXPECT_EQ(writes.LastEnd()->outcome, media::WriteOutcome::Written) << writes.LastEnd()->message;
    EXPECT_TRUE(test::ReadFile(f.dir.path() / "drive").substr(0, 4 << 20) ==
                test::ReadFile(f.dir.path() / "image.img"));
  }
  // A write with no window of its own still keeps the program's next main
  // window from closing: asked over it, kept by default, stopped on request.
  WritingFixture f;
  f.writes = &writes;
  ASSERT_TRUE(f.Start());
  take_windows_away(f);
  MainWindowFixture next;
  next.writes = &writes;
  auto window = next.MakeWindow();
  window->present();
  window->close();
  ASSERT_NE(window->WriteQuitGuard().StopQuestion(), nullptr);
  EXPECT_EQ(std::string(window->WriteQuitGuard().StopQuestion()->Message.get_text()), kStopWriteText);
  window->WriteQuitGuard().StopQuestion()->response(kKeepWriting);
  test::SpinFor(100ms);
  EXPECT_TRUE(window->get_visible());
  EXPECT_TRUE(writes.Writing());
  window->close();
  ASSERT_NE(window->WriteQuitGuard().StopQuestion(), nullptr);
  window->WriteQuitGuard().StopQuestion()->response(kStopWriting);
  ASSERT_TRUE(test::SpinUntil([&] { return !window->get_visible(); }, 20s));
  EXPECT_FALSE(writes.Writing());
  EXPECT_EQ(writes.LastEnd()->outcome, media::WriteOutcome::Cancelled);
  f.bus.Release("OpenDevice");
}

TEST(WriteDriveEntry, TheFileMenuHasTheItem) {
  MainWindowFixture f;
  auto window = f.MakeWindow();
  auto model = window->MainMenu1->get_menu_model();
  ASSERT_TRUE(model);
  auto file = model->get_item_link(0, Gio::MenuModel::Link::SUBMENU);
  ASSERT_TRUE(file);
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < file->get_n_items(); ++i) {
    auto label = file->get_item_attribute(i, Gio::MenuModel::Attribute::LABEL, Glib::VariantType("s"));
    auto action = file->get_item_attribute(i, Gio::MenuModel::Attribute::ACTION, Glib::VariantType("s"));
    items.emplace_back(g_variant_get_string(label.gobj(), nullptr), g_variant_get_string(action.gobj(), nullptr));
  }
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"_close", "win.close"}, {"_Write image file to USB drive...", "win.write-image"}}));
  EXPECT_TRUE(window->has_action("write-image"));
}

}  // namespace
}  // namespace korvela::ui
