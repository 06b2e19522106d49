// Real clicks through the X server on the about window and on the main
// window's header links, with the real desktop seam: every address goes to a
// default handler installed for this run that only writes it down.
//
// The handler lives in XDG folders of the test's own, which must be set
// before GIO first looks at them, so this program has its own main().

#include <gtest/gtest.h>

#include <gdkmm/clipboard.h>
#include <gtkmm/gestureclick.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "browser/loader_state.h"
#include "support/gtk/fake_browser.h"
#include "support/gtk/gtk_test_support.h"
#include "korvela/build_settings.h"
#include "support/temp_dir.h"
#include "ui/about_window.h"
#include "toolkit/gtk_desktop.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path g_record;  // the file the recording handler appends each address to

void InstallRecordingHandler(const fs::path& root) {
  const fs::path data = root / "data", config = root / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  g_record = root / "opened.txt";
  const fs::path script = root / "record-uri";
  test::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + g_record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  test::WriteFile(data / "applications/recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
  test::WriteFile(config / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                  "x-scheme-handler/https=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

std::vector<std::string> Recorded() {
  std::vector<std::string> lines;
  std::istringstream in(test::ReadFile(g_record));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ClearRecord() { fs::remove(g_record); }

void Xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Moves the pointer over the middle of `widget` and clicks the first button.
void RealClick(Gtk::Window& window, Gtk::Widget& widget) {
  const auto bounds = test::BoundsIn(widget, window);
  ASSERT_GT(bounds.width, 0) << widget.get_name() << " is not laid out";
  const std::string id = std::to_string(test::X11WindowId(window));
  // Windows of tests running beside this one may have come up on top.
  Xdotool("windowraise " + id);
  Xdotool("mousemove --window " + id + " " + std::to_string(bounds.x + bounds.width / 2) + " " +
          std::to_string(bounds.y + bounds.height / 2));
  test::SpinFor(100ms);
  Xdotool("click 1");
}

void ShowAndWait(Gtk::Window& window, Gtk::Widget& content) {
  window.present();
  ASSERT_TRUE(test::SpinUntil([&] { return window.get_mapped() && content.get_width() > 0; }, 5s));
  // The window must be on the X server and drawn before it takes clicks.
  test::SpinFor(300ms);
}

using test::ReadClipboard;

struct RealLinkCase {
  const char* label;
  Gtk::Widget& (*widget)(TForm_about&);
  std::string (*expected)(const AboutContent&);
};

void PrintTo(const RealLinkCase& c, std::ostream* os) { *os << c.label; }

class AboutRealClickTest : public ::testing::TestWithParam<RealLinkCase> {};

TEST_P(AboutRealClickTest, ReachesTheDefaultHandler) {
  const auto& c = GetParam();
  ClearRecord();
  toolkit::GtkDesktop desktop;
  TForm_about window(&desktop, DefaultAboutContent(core::DefaultOrigins()));
  ShowAndWait(window, window.Layout);
  RealClick(window, c.widget(window));
  ASSERT_TRUE(test::SpinUntil([] { return !Recorded().empty(); }, 10s)) << "the handler was never started";
  test::SpinFor(300ms);
  EXPECT_EQ(Recorded(), std::vector<std::string>{c.expected(window.Content())});
  EXPECT_TRUE(window.get_visible()) << "the window stays open";
}

#define REAL_LINK(control, expected_expr)                                                                              \
  RealLinkCase {                                                                                                       \
#control, [](TForm_about & w) -> Gtk::Widget& { return w.control; }, [](const AboutContent& content)               \
                                                                              -> std::string { return expected_expr; } \
  }

INSTANTIATE_TEST_SUITE_P(Links, AboutRealClickTest,
                         ::testing::Values(REAL_LINK(Label3, content.home_page),
                                           REAL_LINK(Image7,
                                                     MailtoAddress(content.contact_mail_1, "Halvorsoft Software")),
                                           REAL_LINK(Image9, content.social_group)),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(AboutRealInput, CopyButtonCopiesTheBoxAndShowsItsLabel) {
  ClearRecord();
  toolkit::GtkDesktop desktop;
  TForm_about window(&desktop, DefaultAboutContent(core::DefaultOrigins()));
  ShowAndWait(window, window.Layout);
  window.get_clipboard()->set_text("something else");
  RealClick(window, window.BitBtn2);
  ASSERT_TRUE(test::SpinUntil([&] { return window.Label7.get_visible(); }, 5s)) << "the click was not handled";
  EXPECT_FALSE(window.Label6.get_visible());
  EXPECT_EQ(ReadClipboard(window), std::string(window.Edit2.get_text()));
  ASSERT_TRUE(test::SpinUntil([&] { return !window.Label7.get_visible(); }, 10s));
  EXPECT_TRUE(Recorded().empty()) << "copying opens nothing";
}

struct MainWithRealDesktop {
  browser::LoaderState loader;
  test::FakeBrowser::Log log;
  toolkit::GtkDesktop desktop;
  std::unique_ptr<TMiniBrowserFrm> window;

  MainWithRealDesktop() {
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    window = std::make_unique<TMiniBrowserFrm>(std::move(deps));
    desktop.SetParent(window.get());
  }
};

TEST(MainWindowRealInput, HeaderLinksReachTheDefaultHandler) {
  ClearRecord();
  MainWithRealDesktop m;
  ShowAndWait(*m.window, m.window->Root);
  RealClick(*m.window, m.window->Label6);
  ASSERT_TRUE(test::SpinUntil([] { return Recorded().size() >= 1; }, 10s));
  RealClick(*m.window, m.window->BCButton1);
  ASSERT_TRUE(test::SpinUntil([] { return Recorded().size() >= 2; }, 10s));
  test::SpinFor(300ms);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{core::MakerHomeAddress(core::DefaultOrigins()), build::kSocialPage}));
}

TEST(MainWindowRealInput, MainWindowTakesNoInputWhileTheAboutWindowIsShown) {
  ClearRecord();
  MainWithRealDesktop m;
  ShowAndWait(*m.window, m.window->Root);
  m.window->MenuItem9Click();
  auto& about = *m.window->Form_about;
  ASSERT_TRUE(test::SpinUntil([&] { return about.get_mapped() && about.Layout.get_width() > 0; }, 5s));
  // Without a window manager both windows start at the screen's corner; the
  // about window is moved down so the main window's header is in the open.
  Xdotool("windowmove --sync " + std::to_string(test::X11WindowId(about)) + " 0 220");
  test::SpinFor(300ms);
  RealClick(*m.window, m.window->BCButton1);
  RealClick(*m.window, m.window->Label6);
  test::SpinFor(1s);
  EXPECT_TRUE(Recorded().empty()) << "the main window reacted while the about window was up";

  // Once the about window is closed the header reacts again.
  RealClick(about, about.SpeedButton1);
  ASSERT_TRUE(test::SpinUntil([&] { return !about.get_visible(); }, 5s)) << "Cerrar did not close it";
  test::SpinFor(300ms);
  RealClick(*m.window, m.window->BCButton1);
  ASSERT_TRUE(test::SpinUntil([] { return !Recorded().empty(); }, 10s));
  EXPECT_EQ(Recorded(), std::vector<std::string>{build::kSocialPage});
}

}  // namespace
}  // namespace korvela::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as the build does to register them) needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  korvela::test::TempDir root;
  korvela::ui::InstallRecordingHandler(root.path());
  korvela::test::InitGtkForTests();
  return RUN_ALL_TESTS();
}
