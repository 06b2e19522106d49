// The real update prompt under Xvfb, the hand-over between the worker and the
// GUI thread, and the main window staying responsive while a check waits.

#include <gtest/gtest.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gtk/update_hand_over.h"
#include "browser/loader_state.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"
#include "update/update_check.h"
#include "update/gtk/update_prompt.h"
#include "update_test_support.h"

namespace korvela::update {
namespace {

using namespace std::chrono_literals;
using app::AskOnGuiThread;
using app::MakeUpdateStarter;
using test::LoopbackServer;

constexpr int kNotYet = -1000;

// The prompt on screen, if any.
UpdatePromptDialog* VisiblePrompt() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (auto* prompt = dynamic_cast<UpdatePromptDialog*>(window); prompt && prompt->get_mapped()) return prompt;
  }
  return nullptr;
}

Gtk::Button* ButtonFor(UpdatePromptDialog& prompt, int response) {
  return dynamic_cast<Gtk::Button*>(prompt.get_widget_for_response(response));
}

// An answer asked for on a worker thread. The thread is detached and owns its
// share of this state, so a failed test cannot leave it writing into freed
// memory.
struct Asked {
  std::atomic<int> answer{kNotYet};
  static std::shared_ptr<Asked> Start(const std::string& message) {
    auto asked = std::make_shared<Asked>();
    std::thread([asked, message] { asked->answer = AskOnGuiThread(message); }).detach();
    return asked;
  }
};

TEST(UpdatePrompt, ShowsTitleIconMessageAndButtonsInOrderAndEnterPicksLuego) {
  const std::string message = UpdatePromptMessage("Korvela Downloader");
  auto asked = Asked::Start(message);

  UpdatePromptDialog* prompt = nullptr;
  ASSERT_TRUE(test::SpinUntil([&] { return (prompt = VisiblePrompt()) != nullptr; }, 10s));
  test::SpinFor(200ms);  // let the first frame settle so sizes are known

  EXPECT_EQ(prompt->get_title(), "Information");
  EXPECT_TRUE(prompt->get_modal());
  EXPECT_EQ(prompt->Icon.get_icon_name(), "dialog-information");
  EXPECT_TRUE(prompt->Icon.get_mapped());
  EXPECT_EQ(prompt->Message.get_text(), "ACTUALIZACION DISPONIBLE !!\rKorvela Downloader tiene nueva versi\xc3\xb3n");
  EXPECT_TRUE(prompt->Message.get_mapped());

  Gtk::Button* download = ButtonFor(*prompt, kAnswerDownload);
  Gtk::Button* visit = ButtonFor(*prompt, kAnswerVisitWeb);
  Gtk::Button* later = ButtonFor(*prompt, kAnswerLater);
  ASSERT_TRUE(download && visit && later);
  EXPECT_EQ(download->get_label(), "DESCARGAR");
  EXPECT_EQ(visit->get_label(), "Visitar WEB");
  EXPECT_EQ(later->get_label(), "Luego");
  const auto d = test::BoundsIn(*download, *prompt);
  const auto v = test::BoundsIn(*visit, *prompt);
  const auto l = test::BoundsIn(*later, *prompt);
  EXPECT_LE(d.right(), v.x) << "left to right: DESCARGAR, Visitar WEB, Luego";
  EXPECT_LE(v.right(), l.x);
  EXPECT_EQ(d.y, l.y);
  EXPECT_EQ(prompt->get_default_widget(), later);
  EXPECT_EQ(prompt->get_focus(), later);
  EXPECT_EQ(asked->answer.load(), kNotYet) << "the worker waits for the answer";

  // A real Enter key through the X server. A window that another test maps
  // at the same moment can take the focus between the two steps, so the
  // prompt is focused again and the key pressed again until it answers.
  std::atomic<int> pressed{-1};
  std::thread keyboard([&] {
    for (int attempt = 0; attempt < 5 && asked->answer.load() == kNotYet; ++attempt) {
      pressed = std::system(
          "timeout 10 xdotool search --sync --onlyvisible --name '^Information$' windowfocus --sync >/dev/null 2>&1;"
          " xdotool key Return");
      for (int i = 0; i < 20 && asked->answer.load() == kNotYet; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const bool answered = test::SpinUntil([&] { return asked->answer.load() != kNotYet; }, 15s);
  keyboard.join();
  ASSERT_EQ(pressed.load(), 0) << "xdotool could not press Enter";
  ASSERT_TRUE(answered);
  EXPECT_EQ(asked->answer.load(), kAnswerLater);
  EXPECT_TRUE(test::SpinUntil([] { return VisiblePrompt() == nullptr; }, 5s)) << "the prompt goes away";
}

// What the user does with the real prompt, and what the whole check then
// opens.
struct UserAction {
  const char* name;
  int response;  // the button to press, or 0 for closing the prompt
  std::vector<std::string> opened;
};
void PrintTo(const UserAction& a, std::ostream* os) { *os << a.name; }

class UpdatePromptActionTest : public ::testing::TestWithParam<UserAction> {};

TEST_P(UpdatePromptActionTest, TheCheckActsOnTheRealPromptsAnswer) {
  LoopbackServer server(LoopbackServer::Tls::On);
  server.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();
  test::TempDir dir;

  struct Opened {
    std::mutex mutex;
    std::vector<std::string> addresses;
  };
  auto opened = std::make_shared<Opened>();
  UpdateCheckConfig config;
  config.texts = test::TestTexts();
  config.local_folder = dir.str();
  config.update_base_address = server.Origin() + "/tamberlo/ini_updates/main/";
  config.maker_home_address = "https://maker.test/";
  config.fetch = test::TestFetchOptions();
  StartUpdateCheck(config, &AskOnGuiThread, [opened](const std::string& address) {
    std::lock_guard lock(opened->mutex);
    opened->addresses.push_back(address);
  });

  UpdatePromptDialog* prompt = nullptr;
  ASSERT_TRUE(test::SpinUntil([&] { return (prompt = VisiblePrompt()) != nullptr; }, 10s));
  if (GetParam().response == 0) {
    prompt->close();
  } else {
    ButtonFor(*prompt, GetParam().response)->activate();
  }
  ASSERT_TRUE(test::SpinUntil([] { return UpdateChecksRunning() == 0; }, 10s));
  EXPECT_TRUE(test::SpinUntil([] { return VisiblePrompt() == nullptr; }, 5s));

  std::lock_guard lock(opened->mutex);
  EXPECT_EQ(opened->addresses, GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, UpdatePromptActionTest,
    ::testing::Values(UserAction{"Descargar", kAnswerDownload, {"https://maker.test/korvela-downloader"}},
                      UserAction{"VisitarWeb", kAnswerVisitWeb, {"https://maker.test/"}},
                      UserAction{"Luego", kAnswerLater, {}}, UserAction{"Closed", 0, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UpdatePrompt, AskingOnTheGuiThreadItselfReturnsAtOnce) {
  // The GUI thread cannot wait for its own prompt; it must not hang.
  auto context = Glib::MainContext::get_default();
  ASSERT_TRUE(context->acquire());
  EXPECT_EQ(AskOnGuiThread(UpdatePromptMessage("Korvela Downloader")), 0);
  context->release();
  test::SpinFor(100ms);
  EXPECT_EQ(VisiblePrompt(), nullptr);
}

// The main window starts a check as the last step of its creation and another
// from Help > "Check Update"; while both wait on a server that does not
// answer, the GUI thread goes on handling events.
TEST(UpdateCheckFromTheMainWindow, TheWindowKeepsHandlingEventsWhileACheckWaits) {
  ASSERT_EQ(UpdateChecksRunning(), 0u);
  test::Gate gate;
  std::atomic<int> answered{0};
  LoopbackServer server(LoopbackServer::Tls::On);
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content(test::UpdatesFile("1.0"), "text/plain");
    ++answered;
  });
  server.Start();
  test::TempDir dir;

  core::Origins origins = core::DefaultOrigins();
  origins.update = server.Origin();
  update::FetchOptions fetch = test::TestFetchOptions();
  fetch.read_timeout = std::chrono::seconds(60);  // the check really waits

  browser::LoaderState loader;
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  ui::MainWindowDeps deps;
  deps.loader = &loader;
  deps.browser = std::make_unique<test::FakeBrowser>(log);
  deps.desktop = &desktop;
  deps.origins = origins;
  deps.start_update_check = MakeUpdateStarter(origins, dir.str(), fetch);
  auto window = std::make_unique<ui::TMiniBrowserFrm>(std::move(deps));

  int ticks = 0;
  auto ticker = Glib::signal_timeout().connect([&] { return ++ticks, true; }, 10);
  window->present();
  loader.MarkInitialized();
  // No page starts loading with the fake browser: the check starts after its
  // longest wait for the first page.
  ASSERT_TRUE(test::SpinUntil([] { return UpdateChecksRunning() == 1u; }, 10s)) << "the start-up check began";
  ASSERT_TRUE(test::SpinUntil([&] { return gate.Arrived() == 1; }, 10s)) << "the request reached the server";
  // Timer events, the window's mapping and the browser's creation are all
  // handled while the request is held.
  EXPECT_TRUE(test::SpinUntil([&] { return ticks >= 5 && window->get_mapped() && log.creations == 1; }, 10s));
  window->MenuItem8Click();
  EXPECT_EQ(UpdateChecksRunning(), 2u) << "the menu started a second check and returned at once";
  const int ticks_before = ticks;
  EXPECT_TRUE(test::SpinUntil([&] { return ticks >= ticks_before + 5; }, 10s));
  EXPECT_EQ(answered.load(), 0) << "all of this happened while the server had not answered";

  gate.Open();
  ASSERT_TRUE(test::SpinUntil([] { return UpdateChecksRunning() == 0; }, 20s));
  ticker.disconnect();
  EXPECT_EQ(answered.load(), 2) << "the second check ran after the first";
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, test::kUpdatePath);
  EXPECT_EQ(test::ReadFile(dir.path() / test::kUpdateFileName), test::UpdatesFile("1.0"));
  EXPECT_EQ(VisiblePrompt(), nullptr) << "nothing newer: nothing is shown";
  EXPECT_TRUE(desktop.messages.empty());
  window.reset();
  test::SpinFor(50ms);
}

}  // namespace
}  // namespace korvela::update
