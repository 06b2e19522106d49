// Choosing catalogue rows with real input events through the X server, with
// the real engine against a loopback server.

#include <gtest/gtest.h>

#include "catalogue_test_support.h"
#include "engine_window.h"
#include "gtk_test_support.h"
#include "support/loopback_server.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

using test::PathOfRow;

struct EngineFixture {
  test::LoopbackServer server;
  test::EngineWindow engine;
  TMiniBrowserFrm* window = nullptr;

  EngineFixture() {
    // The pattern matches every path, so each catalogue entry's address loads with status 200.
    // Count then tells which ones were requested.
    server.Http().Get(".*", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>page</body></html>", "text/html");
    });
    server.Start();
    engine.origins.microsoft_download = server.Origin();
    engine.origins.linuxmint = server.Origin();
    window = &engine.Show();
  }

  int Count(const std::string& path) {
    int n = 0;
    for (const auto& request : server.Requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  // Waits for at least `count`, so extra requests made later do not make it fail.
  bool WaitForCount(const std::string& path, int count) {
    return test::SpinUntil([&] { return Count(path) >= count; }, 20s);
  }
  // X11 id of the main window, which xdotool uses to target the window.
  std::string WindowId() { return std::to_string(test::X11WindowId(*window)); }
  void Xdotool(const std::string& arguments) { ASSERT_TRUE(test::Xdotool(arguments)); }
};

constexpr const char* kWin11Path = "/es-es/software-download/windows11";
constexpr const char* kWin10Path = "/es-es/software-download/windows10ISO";
constexpr const char* kWin81Path = "/es-es/software-download/windows8ISO";

TEST(CatalogueTreeEngine, ArrowKeysNavigateAtEveryStep) {
  EngineFixture f;
  ASSERT_TRUE(f.WaitForCount("/download.php", 1)) << "the first page never loaded";
  f.window->VST.grab_focus();
  // Setting the cursor on row 1 loads the Windows 11 page first, so the arrow keys start from
  // there.
  f.window->VST.set_cursor(PathOfRow(*f.window, 1));
  ASSERT_TRUE(f.WaitForCount(kWin11Path, 1));
  test::SpinFor(300ms);

  const std::string id = f.WindowId();
  // --sync waits until X has moved focus, so the keys that follow reach this window.
  f.Xdotool("windowfocus --sync " + id);
  f.Xdotool("key --window " + id + " Down");
  ASSERT_TRUE(f.WaitForCount(kWin10Path, 1)) << "Down did not open Windows 10";
  f.Xdotool("key --window " + id + " Down");
  ASSERT_TRUE(f.WaitForCount(kWin81Path, 1)) << "Down did not open Windows 8.1";
  // Down onto the next category loads nothing; Up comes back and loads again.
  f.Xdotool("key --window " + id + " Down");
  // Row 4 is a category, which loads nothing. The test therefore waits for the focused node
  // instead of a request.
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->LastFocusedNode() == catalogue::CatalogueNode(4); }, 10s))
      << "Down did not reach the next category";
  f.Xdotool("key --window " + id + " Up");
  // A second request shows that Up reloads the entry even though it was loaded before.
  ASSERT_TRUE(f.WaitForCount(kWin81Path, 2)) << "Up did not open Windows 8.1 again";
  EXPECT_EQ(f.Count(kWin11Path), 1);
  EXPECT_EQ(f.Count(kWin10Path), 1);
}

TEST(CatalogueTreeEngine, MouseClickOnAnEntryNavigatesOnce) {
  EngineFixture f;
  ASSERT_TRUE(f.WaitForCount("/download.php", 1));
  test::SpinFor(300ms);
  const auto path = PathOfRow(*f.window, 2);  // Windows 10
  Gdk::Rectangle cell;
  // The cell rectangle is in bin-window coordinates. Its point 60 px in and halfway down becomes
  // widget coordinates; for example, a cell at (20, 60) that is 30 high gives (80, 75) before
  // conversion.
  f.window->VST.get_cell_area(path, *f.window->VST.get_column(0), cell);
  int x = 0, y = 0;
  f.window->VST.convert_bin_window_to_widget_coords(cell.get_x() + 60, cell.get_y() + cell.get_height() / 2, x, y);
  // Adds the tree's offset inside the window, because mousemove --window takes window-relative
  // coordinates.
  const auto tree = test::BoundsIn(f.window->VST, *f.window);
  const std::string id = f.WindowId();
  f.Xdotool("mousemove --window " + id + " " + std::to_string(tree.x + x) + " " + std::to_string(tree.y + y));
  f.Xdotool("click 1");
  ASSERT_TRUE(f.WaitForCount(kWin10Path, 1)) << "the click did not open Windows 10";
  // A second click on the same row loads nothing new.
  f.Xdotool("click 1");
  // Waits a fixed second, since the absence of a request cannot be waited for.
  test::SpinFor(1s);
  EXPECT_EQ(f.Count(kWin10Path), 1);
}

}  // namespace
}  // namespace korvela::ui
