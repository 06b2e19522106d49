// Page events that need a real pointer: the link under the mouse and pages
// that ask for new windows, with the real engine against a loopback server.

#include <gtest/gtest.h>

#include "engine_window.h"
#include "gtk_test_support.h"
#include "support/loopback_server.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

// A page whose three links fill known boxes at the top left of the view.
constexpr const char* kLinksPage = R"html(<html><body style="margin:0">
<a id="plain" href="/plain" style="position:absolute;left:0;top:0;width:300px;height:60px;display:block">plain</a>
<a id="blank" href="/blank" target="_blank"
   style="position:absolute;left:0;top:100px;width:300px;height:60px;display:block">new window</a>
<button id="script" onclick="window.open('/scripted')"
   style="position:absolute;left:0;top:200px;width:300px;height:60px">script</button>
</body></html>)html";

struct PointerFixture {
  test::LoopbackServer server;
  test::EngineWindow engine;

  PointerFixture() {
    server.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kLinksPage, "text/html");
    });
    server.Http().Get(R"(/(plain|blank|scripted))", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>target</body></html>", "text/html");
    });
    server.Start();
    engine.origins.linuxmint = server.Origin();
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
    test::SpinFor(500ms);
  }

  // Moves the pointer to a point of the web view.
  void PointAt(int x, int y) {
    const auto view = test::BoundsIn(engine.Window().WVWindowParent1, engine.Window());
    Run("mousemove --window " + std::to_string(test::X11WindowId(engine.Window())) + " " +
        std::to_string(view.x + x) + " " + std::to_string(view.y + y));
  }
  void Click() { Run("click 1"); }
  void Run(const std::string& arguments) { ASSERT_TRUE(test::Xdotool(arguments)); }
  bool Requested(const std::string& path) {
    return test::SpinUntil([&] { return server.WaitForRequest(path, 0ms).has_value(); }, 20s);
  }
};

TEST(PagePointer, TheLinkUnderThePointerShowsAndLeavingItEmptiesPanelZero) {
  PointerFixture f;
  auto& window = f.engine.Window();
  f.PointAt(150, 30);
  ASSERT_TRUE(f.engine.WaitForStatus(f.server.Origin() + "/plain"))
      << "panel 0 shows " << window.StatusPanel0.get_text();
  const std::size_t shown = f.engine.StatusHistory().size();
  f.PointAt(150, 35);  // still on the same link: nothing changes
  test::SpinFor(300ms);
  EXPECT_EQ(f.engine.StatusHistory().size(), shown);
  f.PointAt(600, 400);  // off every link
  ASSERT_TRUE(f.engine.WaitForStatus("")) << "panel 0 shows " << window.StatusPanel0.get_text();
}

TEST(PagePointer, NewWindowRequestsLoadInTheOneView) {
  PointerFixture f;
  const auto windows_before = Gtk::Window::list_toplevels().size();

  f.PointAt(150, 130);
  f.Click();
  ASSERT_TRUE(f.Requested("/blank")) << "the target=_blank link did not load";
  ASSERT_TRUE(f.engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));

  f.engine.Window().Browser().Navigate(f.server.Origin() + "/download.php");
  ASSERT_TRUE(test::SpinUntil(
      [&] { return f.server.Requests().size() >= 3 && f.server.Requests().back().path == "/download.php"; }, 20s));
  test::SpinFor(800ms);
  f.PointAt(150, 230);
  f.Click();
  ASSERT_TRUE(f.Requested("/scripted")) << "window.open did not load";
  test::SpinFor(500ms);
  EXPECT_EQ(Gtk::Window::list_toplevels().size(), windows_before) << "no second window opened";
}

}  // namespace
}  // namespace korvela::ui
