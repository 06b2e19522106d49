#include "browser/bring_up.h"

#include <gtest/gtest.h>

#include "browser/loader_state.h"

namespace korvela::browser {
namespace {

// Stands in for the main window: counts browser creations, records messages
// and keeps the retry timer's state.
class RecordingHost : public BringUpHost {
 public:
  void CreateBrowserInHost() override { ++browsers_created; }
  void ShowLoaderError(const std::string& text) override { messages.push_back(text); }
  void SetRetryTimerEnabled(bool enabled) override {
    timer_enabled = enabled;
    if (enabled) ever_enabled = true;
  }

  int browsers_created = 0;
  std::vector<std::string> messages;
  bool timer_enabled = false;
  bool ever_enabled = false;
};

TEST(LoaderState, EndStatesAreFinalAndErrorsAccumulate) {
  browser::LoaderState state;
  EXPECT_EQ(state.Phase(), browser::LoaderPhase::Pending);
  state.Fail("first");
  state.Fail("second");
  state.MarkInitialized();
  EXPECT_TRUE(state.Failed());
  EXPECT_FALSE(state.Initialized());
  EXPECT_EQ(state.ErrorText(), "first\nsecond\n");

  browser::LoaderState ready;
  ready.MarkInitialized();
  EXPECT_TRUE(ready.Initialized());
  EXPECT_EQ(ready.ErrorText(), "");
}

TEST(BringUp, FailedLoaderShowsItsTextAndCreatesNothing) {
  browser::LoaderState loader;
  loader.Fail("WebView2 Runtime is not installed correctly.");
  loader.Fail("Download and run the Evergreen Standalone Installer from ");
  RecordingHost host;
  OnFirstShow(loader, host);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(
      host.messages[0],
      "WebView2 Runtime is not installed correctly.\nDownload and run the Evergreen Standalone Installer from \n");
  EXPECT_EQ(host.browsers_created, 0);
  EXPECT_FALSE(host.ever_enabled);
}

TEST(BringUp, ReadyLoaderCreatesTheBrowserAtOnceWithoutTheTimer) {
  browser::LoaderState loader;
  loader.MarkInitialized();
  RecordingHost host;
  OnFirstShow(loader, host);
  EXPECT_EQ(host.browsers_created, 1);
  EXPECT_FALSE(host.ever_enabled);
  EXPECT_TRUE(host.messages.empty());
}

TEST(BringUp, PendingLoaderRetriesUntilReadyThenCreatesOnce) {
  browser::LoaderState loader;
  RecordingHost host;
  OnFirstShow(loader, host);
  EXPECT_TRUE(host.timer_enabled);
  EXPECT_EQ(host.browsers_created, 0);

  for (int tick = 0; tick < 3; ++tick) {
    OnRetryTick(loader, host);
    EXPECT_TRUE(host.timer_enabled) << "tick " << tick;
  }
  EXPECT_EQ(host.browsers_created, 0);

  loader.MarkInitialized();
  OnRetryTick(loader, host);
  EXPECT_EQ(host.browsers_created, 1);
  EXPECT_FALSE(host.timer_enabled);
  EXPECT_TRUE(host.messages.empty());
}

TEST(BringUp, LoaderFailingAfterTheFirstShowingKeepsTheTimerWithoutEffect) {
  browser::LoaderState loader;
  RecordingHost host;
  OnFirstShow(loader, host);
  loader.Fail("environment creation failed");
  for (int tick = 0; tick < 3; ++tick) OnRetryTick(loader, host);
  EXPECT_TRUE(host.timer_enabled);
  EXPECT_EQ(host.browsers_created, 0);
  EXPECT_TRUE(host.messages.empty());
}

}  // namespace
}  // namespace korvela::browser
