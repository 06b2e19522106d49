// Page events that need a real pointer: the link under the mouse and pages
// that ask for new windows, with the real engine against a loopback server.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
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

  // Moves the pointer to a point of the web view. Without a window manager
  // every window opens at the same corner, so the window is raised first:
  // another test's window may have opened over it.
  void PointAt(int x, int y) {
    const auto view = test::BoundsIn(engine.Window().WVWindowParent1, engine.Window());
    Run("windowraise " + std::to_string(test::X11WindowId(engine.Window())));
    Run("mousemove --window " + std::to_string(test::X11WindowId(engine.Window())) + " " + std::to_string(view.x + x) +
        " " + std::to_string(view.y + y));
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

// A frame from another origin whose buttons, clicked for real (a user's
// gesture, which lets a page open windows), ask for local files, inline data
// and scripts, and a page whose new-window links point at local files. The
// last button opens a web page: once that arrives, every click before it
// has been decided.
TEST(PagePointer, ClickedRequestsForLocalFilesOpenNothingAndSaveNothing) {
  PointerFixture f;
  test::LoopbackServer framer;
  const char* hostile[] = {"file:///usr/bin/false", "file:///dev/zero", "data:application/octet-stream;base64,QUJD",
                           "javascript:alert(1)"};
  std::string buttons;
  int top = 0;
  for (const char* address : hostile) {
    buttons += "<button onclick=\"window.open('" + std::string(address) +
               "')\" style=\"position:absolute;left:0;top:" + std::to_string(top) +
               "px;width:300px;height:40px\">x</button>";
    top += 50;
  }
  buttons += "<button onclick=\"window.open('" + f.server.Origin() +
             "/after')\" style=\"position:absolute;left:0;top:" + std::to_string(top) +
             "px;width:300px;height:40px\">after</button>";
  framer.Http().Get("/frame", [buttons](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body style='margin:0'>" + buttons + "</body></html>", "text/html");
  });
  framer.Start();
  const std::string page =
      "<html><body style='margin:0'>"
      "<iframe src='" +
      framer.Origin() +
      "/frame' style='position:absolute;left:0;top:0;width:320px;height:300px;"
      "border:0'></iframe>"
      "<a target='_blank' href='file:///etc/hostname' style='position:absolute;left:400px;top:0;width:200px;"
      "height:40px;display:block'>local</a>"
      "<a target='_blank' href='file:///dev/zero' style='position:absolute;left:400px;top:50px;width:200px;"
      "height:40px;display:block'>zero</a>"
      "</body></html>";
  f.server.Http().Get("/hostile", [page](const httplib::Request&, httplib::Response& response) {
    response.set_content(page, "text/html");
  });
  f.server.Http().Get("/after", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>after</body></html>", "text/html");
  });
  f.engine.Window().Browser().Navigate(f.server.Origin() + "/hostile");
  ASSERT_TRUE(test::SpinUntil([&] { return framer.WaitForRequest("/frame", 0ms).has_value(); }, 20s));
  test::SpinFor(1500ms);

  for (int y : {20, 70}) {
    f.PointAt(500, y);
    f.Click();
    test::SpinFor(300ms);
  }
  for (int i = 0; i < static_cast<int>(std::size(hostile)); ++i) {
    f.PointAt(150, 20 + 50 * i);
    f.Click();
    test::SpinFor(300ms);
  }
  f.PointAt(150, 20 + 50 * static_cast<int>(std::size(hostile)));
  f.Click();
  ASSERT_TRUE(f.Requested("/after")) << "the frame's web page is still opened";
  test::SpinFor(1s);
  const auto& downloads = f.engine.Window().Downloads().Items();
  EXPECT_TRUE(downloads.empty()) << downloads.front()->SourceUri();
  // Nothing was saved: no file anywhere in the folder, the private
  // in-flight folder included.
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.engine.DownloadFolder(), error)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

}  // namespace
}  // namespace korvela::ui
