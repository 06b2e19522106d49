// Objects that live longer than a window or a desktop must not keep calling
// into them once they are gone: the program's downloads list outlives the main
// window, and the main loop outlives the desktop and its messages. And the
// downloads window comes after the download it shows, not in its way.

#include <gtest/gtest.h>

#include <glib.h>

#include "app/gtk/main_window_wiring.h"
#include "browser/loader_state.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "ui/basic_user_auth_form.h"
#include "toolkit/gtk_desktop.h"
#include "toolkit/gui_thread.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

// Counts the toolkit's critical warnings while it exists: a call on a widget
// that is already gone shows up as one.
class CriticalCounter {
 public:
  CriticalCounter() {
    for (const char* domain : {"Gtk", "GLib-GObject", "Gdk"}) {
      handlers_.emplace_back(domain, g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL, &CriticalCounter::Count, this));
    }
  }
  ~CriticalCounter() {
    for (const auto& [domain, id] : handlers_) g_log_remove_handler(domain, id);
  }
  int count = 0;

 private:
  static void Count(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    ++static_cast<CriticalCounter*>(self)->count;
    ADD_FAILURE() << message;
  }
  std::vector<std::pair<const char*, guint>> handlers_;
};

TEST(Lifetimes, TheMainWindowLeavesNothingConnectedToTheProgramsDownloadList) {
  // The list belongs to the service, which follows it itself (the verifier,
  // the transfers): what the window connects comes on top of that.
  app::DownloadService service(toolkit::GuiThreadPoster(), {});
  downloads::DownloadList& session_downloads = service.List();
  const std::size_t changed_before = session_downloads.signal_changed().size();
  const std::size_t received_before = session_downloads.signal_received().size();
  browser::LoaderState loader;
  loader.MarkInitialized();
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  {
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    app::WiredMainWindow wired(std::move(deps), service);
    TMiniBrowserFrm& window = wired.Window();
    window.present();
    ASSERT_TRUE(test::SpinUntil([&] { return log.creations > 0; }, 5s));
    // A download brings the dialog up, so every subscriber of the list is
    // there before the window goes.
    session_downloads.Add("https://images.test/first.iso");
    ASSERT_TRUE(test::SpinUntil([&] { return window.DownloadsWindow() != nullptr; }, 5s));
    EXPECT_FALSE(session_downloads.signal_added().empty());
  }
  test::SpinFor(100ms);

  EXPECT_TRUE(session_downloads.signal_added().empty());
  EXPECT_EQ(session_downloads.signal_changed().size(), changed_before);
  EXPECT_EQ(session_downloads.signal_received().size(), received_before);
  // A download the engine reports after the window closed reaches nobody.
  auto late = session_downloads.Add("https://images.test/late.iso");
  late->SetNote("Reconnecting...");
  test::SpinFor(100ms);
}

// A download is listed right before its transfer starts: the downloads
// window, which takes a while to build, comes up once the GUI thread is free
// again, so the transfer's first request does not wait for it.
TEST(Lifetimes, TheDownloadsWindowIsBuiltAfterTheListingOfADownloadReturns) {
  app::DownloadService service(toolkit::GuiThreadPoster(), {});
  browser::LoaderState loader;
  loader.MarkInitialized();
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  MainWindowDeps deps;
  deps.loader = &loader;
  deps.browser = std::make_unique<test::FakeBrowser>(log);
  deps.desktop = &desktop;
  app::WiredMainWindow wired(std::move(deps), service);
  TMiniBrowserFrm& window = wired.Window();
  window.present();
  ASSERT_TRUE(test::SpinUntil([&] { return log.creations > 0; }, 5s));
  service.List().Add("https://images.test/first.iso");
  EXPECT_EQ(window.DownloadsWindow(), nullptr) << "built while the download was being listed";
  service.List().Add("https://images.test/second.iso");
  ASSERT_TRUE(test::SpinUntil([&] { return window.DownloadsWindow() != nullptr; }, 5s));
  EXPECT_TRUE(window.DownloadsWindow()->get_visible());
}

TEST(Lifetimes, AMessageAskedForJustBeforeItsDesktopGoesIsDropped) {
  CriticalCounter criticals;
  {
    toolkit::GtkDesktop desktop;
    // The message comes up from an idle call that has not run yet when the
    // desktop, and with it the message, is destroyed.
    desktop.ShowMessage("The browser process could not start.");
  }
  test::SpinFor(300ms);
  EXPECT_EQ(criticals.count, 0);
}

class HeldRequest final : public browser::AuthenticationRequest {
 public:
  std::string Uri() const override { return "https://www.debian.org/"; }
  void Authenticate(const std::string&, const std::string&) override { answered_ = true; }
  void Cancel() override { answered_ = true; }
  bool Answered() const override { return answered_; }

 private:
  bool answered_ = false;
};

// The main window destroys each authentication dialog once it has closed.
// The dialog's controls are its members and so go before the window does.
TEST(Lifetimes, AClosedAuthenticationDialogGoesWithoutWarnings) {
  Gtk::Window owner;
  auto form = std::make_unique<TTBasicUserAuthForm>(owner, std::make_shared<HeldRequest>());
  form->present();
  ASSERT_TRUE(test::SpinUntil([&] { return form->get_mapped(); }, 5s));
  form->UsernameEdt.grab_focus();
  form->UsernameEdt.set_text("ana");
  form->close();
  test::SpinFor(100ms);
  CriticalCounter criticals;
  form.reset();
  test::SpinFor(100ms);
  EXPECT_EQ(criticals.count, 0);
}

}  // namespace
}  // namespace korvela::ui
