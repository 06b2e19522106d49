// Choosing catalogue rows with real input events through the X server, with
// the real engine against a loopback server.

#include <gtest/gtest.h>

#include <vector>

#include "catalogue_test_support.h"
#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

using test::PositionOfRow;
using test::ViewOfRow;

struct EngineFixture {
  test::LoopbackServer server;
  test::EngineWindow engine;
  TMiniBrowserFrm* window = nullptr;

  EngineFixture() {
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
  bool WaitForCount(const std::string& path, int count) {
    return test::SpinUntil([&] { return Count(path) >= count; }, 20s);
  }
  std::string WindowId() { return std::to_string(test::X11WindowId(*window)); }
  void Xdotool(const std::string& arguments) { ASSERT_TRUE(test::Xdotool(arguments)); }
  void Key(const std::string& key) { Xdotool("key --window " + WindowId() + " " + key); }
  bool Expanded(std::size_t row) {
    auto list_row = window->Catalogue.RowAt(PositionOfRow(*window, row));
    return list_row && list_row->get_expanded();
  }
};

constexpr const char* kWin11Path = "/es-es/software-download/windows11";
constexpr const char* kWin10Path = "/es-es/software-download/windows10ISO";
constexpr const char* kWin81Path = "/es-es/software-download/windows8ISO";

TEST(CatalogueTreeEngine, ArrowKeysNavigateAtEveryStep) {
  EngineFixture f;
  ASSERT_TRUE(f.WaitForCount("/download.php", 1)) << "the first page never loaded";
  ASSERT_TRUE(test::SpinUntil([&] { return ViewOfRow(*f.window, 1) != nullptr; }, 10s));
  f.window->Catalogue.Choose(1);
  ASSERT_TRUE(f.WaitForCount(kWin11Path, 1));
  test::SpinFor(300ms);

  const std::string id = f.WindowId();
  f.Xdotool("windowfocus --sync " + id);
  f.Xdotool("key --window " + id + " Down");
  ASSERT_TRUE(f.WaitForCount(kWin10Path, 1)) << "Down did not open Windows 10";
  f.Xdotool("key --window " + id + " Down");
  ASSERT_TRUE(f.WaitForCount(kWin81Path, 1)) << "Down did not open Windows 8.1";
  // Down onto the next category loads nothing; Up comes back and loads again.
  f.Xdotool("key --window " + id + " Down");
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->LastFocusedNode() == catalogue::CatalogueNode(4); }, 10s))
      << "Down did not reach the next category";
  f.Xdotool("key --window " + id + " Up");
  ASSERT_TRUE(f.WaitForCount(kWin81Path, 2)) << "Up did not open Windows 8.1 again";
  EXPECT_EQ(f.Count(kWin11Path), 1);
  EXPECT_EQ(f.Count(kWin10Path), 1);
}

TEST(CatalogueTreeEngine, MouseClickOnAnEntryNavigatesOnce) {
  EngineFixture f;
  ASSERT_TRUE(f.WaitForCount("/download.php", 1));
  test::SpinFor(300ms);
  auto* view = ViewOfRow(*f.window, 2);  // Windows 10
  ASSERT_NE(view, nullptr);
  const auto row = test::BoundsIn(view->Name, *f.window);
  const std::string id = f.WindowId();
  f.Xdotool("mousemove --window " + id + " " + std::to_string(row.x + 10) + " " +
            std::to_string(row.y + row.height / 2));
  f.Xdotool("click 1");
  ASSERT_TRUE(f.WaitForCount(kWin10Path, 1)) << "the click did not open Windows 10";
  // A second click on the same row loads nothing new.
  f.Xdotool("click 1");
  test::SpinFor(1s);
  EXPECT_EQ(f.Count(kWin10Path), 1);
}

// Keys that move and fold as in a tree. Each case starts on a row, presses
// keys and names the row that ends up chosen and the folding of a category.
struct TreeKeyCase {
  const char* name;
  std::size_t start;
  std::vector<const char*> keys;
  std::size_t chosen;
  std::size_t category;
  bool expanded;
};

void PrintTo(const TreeKeyCase& c, std::ostream* os) { *os << c.name; }

class CatalogueTreeKeys : public ::testing::TestWithParam<TreeKeyCase> {};

TEST_P(CatalogueTreeKeys, MoveAndFoldAsInATree) {
  const auto& c = GetParam();
  EngineFixture f;
  ASSERT_TRUE(f.WaitForCount("/download.php", 1));
  ASSERT_TRUE(test::SpinUntil([&] { return ViewOfRow(*f.window, c.start) != nullptr; }, 10s));
  f.window->Catalogue.Choose(c.start);
  test::SpinFor(300ms);
  f.Xdotool("windowfocus --sync " + f.WindowId());
  for (const char* key : c.keys) {
    f.Key(key);
    test::SpinFor(150ms);
  }
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->LastFocusedNode() == catalogue::CatalogueNode(c.chosen); }, 5s))
      << "ended on row " << f.window->LastFocusedNode().value_or(99);
  EXPECT_EQ(f.Expanded(c.category), c.expanded);
}

INSTANTIATE_TEST_SUITE_P(Keys, CatalogueTreeKeys,
                         ::testing::Values(TreeKeyCase{"EndGoesToTheLastRow", 1, {"End"}, 24, 18, true},
                                           TreeKeyCase{"HomeGoesToTheFirstRow", 10, {"Home"}, 0, 0, true},
                                           TreeKeyCase{"LeftFoldsACategory", 4, {"Left"}, 4, 4, false},
                                           TreeKeyCase{"MinusFoldsACategory", 4, {"minus"}, 4, 4, false},
                                           TreeKeyCase{"RightUnfoldsItAgain", 4, {"Left", "Right"}, 4, 4, true},
                                           TreeKeyCase{"PlusUnfoldsItAgain", 4, {"minus", "plus"}, 4, 4, true},
                                           TreeKeyCase{"DownSkipsAFoldedCategory", 4, {"Left", "Down"}, 9, 4, false},
                                           TreeKeyCase{"LeftOnAnEntryGoesToItsCategory", 7, {"Left"}, 4, 4, true},
                                           TreeKeyCase{"EnterFoldsACategory", 9, {"Return"}, 9, 9, false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvela::ui
