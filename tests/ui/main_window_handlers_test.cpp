// The main window's start-up handlers, driven with a fake engine and a fake
// loader so every loader state can be reached.

#include <gtest/gtest.h>

#include "browser/loader_state.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  browser::LoaderState loader;
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;

  int update_checks = 0;

  std::unique_ptr<TMiniBrowserFrm> MakeWindow(core::Origins origins = core::DefaultOrigins()) {
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    deps.origins = std::move(origins);
    deps.start_update_check = [this](const core::ProgramTexts&) { ++update_checks; };
    return std::make_unique<TMiniBrowserFrm>(std::move(deps));
  }
};

TEST(MainWindowHandlers, ReadyLoaderCreatesTheBrowserAtTheFirstShowing) {
  Fixture f;
  f.loader.MarkInitialized();
  auto window = f.MakeWindow();
  EXPECT_EQ(f.log.creations, 0) << "nothing is created before the window is shown";
  window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.log.creations > 0; }, 5s));
  EXPECT_FALSE(window->Timer1Enabled());
  EXPECT_EQ(f.log.creations, 1);
  EXPECT_EQ(f.log.sizings, 1);
  EXPECT_EQ(f.log.user_agent, "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:95.0) Gecko/20100101 Firefox/95.0");
  ASSERT_EQ(f.log.navigations.size(), 1u);
  EXPECT_EQ(f.log.navigations[0], "https://www.linuxmint.com/download.php");
  EXPECT_TRUE(f.desktop.messages.empty());
}

TEST(MainWindowHandlers, PendingLoaderRetriesEvery300msThenCreatesOnce) {
  Fixture f;
  auto window = f.MakeWindow();
  window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return window->Timer1Enabled(); }, 5s));
  test::SpinFor(700ms);
  EXPECT_EQ(f.log.creations, 0);
  EXPECT_TRUE(window->Timer1Enabled()) << "the timer keeps retrying while the loader is pending";

  f.loader.MarkInitialized();
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::SpinUntil([&] { return f.log.creations > 0; }, 2s));
  const auto waited = std::chrono::steady_clock::now() - ready;
  EXPECT_LT(waited, 1s) << "the next tick creates the browser";
  test::SpinFor(700ms);
  EXPECT_EQ(f.log.creations, 1);
  EXPECT_FALSE(window->Timer1Enabled());
}

TEST(MainWindowHandlers, FailedLoaderShowsItsLinesAndTheWindowStaysUsable) {
  Fixture f;
  f.loader.Fail("WebView2 Runtime is not installed correctly.");
  f.loader.Fail("Download and run the Evergreen Standalone Installer from ");
  f.loader.Fail("https://developer.microsoft.com/en-us/microsoft-edge/webview2/#download-section");
  auto window = f.MakeWindow();
  window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return !f.desktop.messages.empty(); }, 5s));
  EXPECT_EQ(f.desktop.messages[0],
            "WebView2 Runtime is not installed correctly.\n"
            "Download and run the Evergreen Standalone Installer from \n"
            "https://developer.microsoft.com/en-us/microsoft-edge/webview2/#download-section\n");
  test::SpinFor(400ms);
  EXPECT_EQ(f.log.creations, 0);
  EXPECT_FALSE(window->Timer1Enabled());
  EXPECT_TRUE(f.log.navigations.empty());
  EXPECT_EQ(window->get_title(), "Korvela Downloader 1.7 - Halvorsoft");
}

TEST(MainWindowHandlers, InitializationErrorShowsTheEngineMessage) {
  Fixture f;
  auto window = f.MakeWindow();
  window->WVBrowser1InitializationError(-2147024894, "The browser process could not start.");
  ASSERT_EQ(f.desktop.messages.size(), 1u);
  EXPECT_EQ(f.desktop.messages[0], "The browser process could not start.");
  EXPECT_EQ(f.log.creations, 0);
}

TEST(MainWindowHandlers, CreationSetsTextsTitleAndThemeCaption) {
  Fixture f;
  auto window = f.MakeWindow();
  EXPECT_EQ(window->get_title(), "Korvela Downloader 1.7 - Halvorsoft");
  EXPECT_EQ(window->Texts().ProductName, "Korvela Downloader");
  EXPECT_EQ(window->Texts().CurrentVersion, "1.7");
  EXPECT_EQ(window->Texts().UpdateFileName, "korvela_downloader.ini");
  EXPECT_EQ(window->Texts().ProductPageAddress, "https://www.halvorsoft.com/korvela-downloader");
  EXPECT_EQ(window->btnThemeSwitch.get_label(), "Go dark theme");
  EXPECT_EQ(window->Browser().DefaultURL(), "https://www.linuxmint.com/download.php");
  EXPECT_EQ(window->UserAuthForm, nullptr);
}

TEST(MainWindowHandlers, TheStartUpUpdateCheckWaitsForTheFirstPageToStartLoading) {
  Fixture f;
  f.loader.MarkInitialized();
  auto window = f.MakeWindow();
  EXPECT_EQ(f.update_checks, 0) << "the engine's start goes first";
  window->Browser().signal_navigation_starting().emit();
  EXPECT_EQ(f.update_checks, 1);
  window->Browser().signal_navigation_starting().emit();
  test::SpinFor(100ms);
  EXPECT_EQ(f.update_checks, 1) << "later pages start no further check";
  window->MenuItem8Click();
  EXPECT_EQ(f.update_checks, 2) << "Help > Check Update starts one at once";
}

TEST(MainWindowHandlers, WithoutABrowserComingTheUpdateCheckStartsAtOnce) {
  Fixture f;
  f.loader.Fail("WebView2 Runtime is not installed correctly.");
  auto window = f.MakeWindow();
  EXPECT_EQ(f.update_checks, 1);

  Fixture g;
  auto pending = g.MakeWindow();
  pending->WVBrowser1InitializationError(-1, "The browser process could not start.");
  EXPECT_EQ(g.update_checks, 1) << "a browser that could not be made starts the check too";
}

}  // namespace
}  // namespace korvela::ui
