// The main window with the real engine module, against loopback servers.

#include <gtest/gtest.h>

#include <filesystem>

#include <gtkmm/application.h>
#include <glibmm/main.h>
#include <gtkmm/entry.h>

#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowEngine, FirstRequestCarriesTheFixedUserAgent) {
  test::LoopbackServer server;
  server.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>Mint</body></html>", "text/html");
  });
  server.Start();

  test::EngineWindow engine;
  engine.origins.linuxmint = server.Origin();
  auto* window = &engine.Show();

  std::optional<test::SeenRequest> request;
  test::SpinUntil([&] { return (request = server.WaitForRequest("/download.php", 0ms)).has_value(); }, 20s);
  ASSERT_TRUE(request.has_value()) << "the first page was never requested";
  EXPECT_EQ(request->Header("User-Agent"),
            "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:95.0) Gecko/20100101 Firefox/95.0");
  // Nothing was requested before the first page, with or without the agent.
  EXPECT_EQ(server.Requests().front().path, "/download.php");
  EXPECT_FALSE(window->Timer1Enabled());
  EXPECT_TRUE(std::filesystem::is_directory(engine.Loader().UserDataFolder()));
  EXPECT_TRUE(engine.desktop.messages.empty());
}

void ExpectLayoutAt(TMiniBrowserFrm& window, int width) {
  SCOPED_TRACE("window width " + std::to_string(width));
  const auto& root = window.Root;
  const auto menu = test::BoundsIn(*window.MainMenu1, root);
  const auto header = test::BoundsIn(window.Panel4, root);
  const auto catalogue = test::BoundsIn(window.Panel1, root);
  const auto browser = test::BoundsIn(window.WVWindowParent1, root);
  const auto status = test::BoundsIn(window.StatusBar1, root);
  const int height = root.get_height();

  EXPECT_EQ(root.get_width(), width);
  EXPECT_EQ(menu.y, 0);
  EXPECT_EQ(header.y, menu.bottom()) << "the header is the topmost region under the menu";
  EXPECT_EQ(header.height, 47);
  EXPECT_EQ(header.width, width);
  EXPECT_EQ(catalogue.x, 0);
  EXPECT_EQ(catalogue.y, header.bottom());
  EXPECT_EQ(catalogue.width, 264);
  EXPECT_EQ(browser.x, 264);
  EXPECT_EQ(browser.width, width - 264);
  EXPECT_EQ(browser.y, header.bottom());
  EXPECT_EQ(browser.bottom(), status.y);
  EXPECT_EQ(status.height, 20);
  EXPECT_EQ(status.bottom(), height);
  EXPECT_EQ(test::BoundsIn(window.StatusPanel0, window.StatusBar1).width, 500);
  EXPECT_EQ(test::BoundsIn(window.StatusPanel1, window.StatusBar1).x, 500);

  // Right-anchored controls keep their distance from the right edge; the
  // others keep theirs from the left.
  EXPECT_EQ(width - test::BoundsIn(window.BitBtn3, window.Panel4).right(), 16);
  EXPECT_EQ(width - test::BoundsIn(window.BCButton1, window.Panel4).right(), 195);
  EXPECT_EQ(width - test::BoundsIn(window.Label5, window.Panel4).right(), 347);
  EXPECT_EQ(width - test::BoundsIn(window.Label6, window.Panel4).right(), 398);
  EXPECT_EQ(test::BoundsIn(window.Image1, window.Panel4).x, 16);
  EXPECT_EQ(test::BoundsIn(window.Label1, window.Panel4).x, 48);
  EXPECT_EQ(test::BoundsIn(window.Label2, window.Panel4).x, 48);
  EXPECT_EQ(test::BoundsIn(window.btnThemeSwitch, window.Panel4).x, 424);
  EXPECT_EQ(test::BoundsIn(window.BitBtn3, window.Panel4).width, 97);
}

bool HasEntry(Gtk::Widget& widget) {
  if (dynamic_cast<Gtk::Entry*>(&widget)) return true;
  for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
    if (HasEntry(*child)) return true;
  }
  return false;
}

TEST(MainWindowEngine, LayoutAtDesignSizeAndAfterResizing) {
  test::EngineWindow engine;
  engine.origins.linuxmint = "http://127.0.0.1:9";
  auto* window = &engine.Show();
  ASSERT_TRUE(test::SpinUntil([&] { return window->Root.get_width() == 1105; }, 10s));
  test::SpinFor(200ms);
  const int client_height = window->Root.get_height() - window->MainMenu1->get_height();
  EXPECT_EQ(client_height, 697) << "the client area under the menu is 1105 x 697";
  ExpectLayoutAt(*window, 1105);
  EXPECT_FALSE(HasEntry(*window)) << "the window has no address box";

  for (int width : {1400, 900}) {
    window->set_default_size(width, 700 + window->MainMenu1->get_height());
    ASSERT_TRUE(test::SpinUntil([&] { return window->Root.get_width() == width; }, 10s))
        << "width stayed " << window->Root.get_width();
    test::SpinFor(100ms);
    ExpectLayoutAt(*window, width);
  }
}

// Both ways of closing end the message loop without a question, and the
// program then leaves with exit code 0.
class CloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(CloseTest, EndsTheLoopWithoutAQuestion) {
  const bool through_menu = GetParam();
  test::EngineWindow engine;
  engine.origins.linuxmint = "http://127.0.0.1:9";
  auto app =
      Gtk::Application::create("com.halvorsoft.KorvelaDownloader.CloseTest", Gio::Application::Flags::NON_UNIQUE);
  TMiniBrowserFrm* window = nullptr;
  bool shown = false;
  bool hidden = false;
  app->signal_activate().connect([&] {
    window = &engine.Create();
    app->add_window(*window);
    window->signal_unmap().connect([&] { hidden = true; });
    window->signal_map().connect([&] {
      shown = true;
      Glib::signal_timeout().connect_once(
          [&] {
            if (through_menu) {
              window->activate_action("win.close");
            } else {
              window->close();  // what the title bar's close box does
            }
          },
          200);
    });
    window->present();
  });
  const int status = app->run();
  EXPECT_TRUE(shown);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(engine.desktop.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "FileClose" : "CloseBox";
                         });

}  // namespace
}  // namespace korvela::ui
