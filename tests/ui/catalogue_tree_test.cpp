// The catalogue tree in the main window: what it shows, and what choosing a
// row does, first with a fake engine, then with the real one and real input.

#include <gtest/gtest.h>

#include <cstdlib>

#include "browser/engine_loader.h"
#include "catalogue/catalogue_table.h"
#include "fake_browser.h"
#include "fake_desktop.h"
#include "catalogue_test_support.h"
#include "gtk_test_support.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

using test::PathOfRow;

struct FakeFixture {
  browser::LoaderState loader;
  test::FakeDesktop desktop;
  test::FakeBrowser::Log log;
  std::unique_ptr<TMiniBrowserFrm> window;

  FakeFixture() {
    MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(log);
    deps.desktop = &desktop;
    window = std::make_unique<TMiniBrowserFrm>(std::move(deps));
  }
  void Focus(std::size_t row) { window->VST.set_cursor(PathOfRow(*window, row)); }
};

TEST(CatalogueTree, ShowsTheTableExpandedWithOnePicturePerRow) {
  FakeFixture f;
  auto& tree = f.window->Catalogue;
  const auto rows = catalogue::CatalogueTable(core::DefaultOrigins());
  const auto& columns = tree.ModelColumns();
  ASSERT_EQ(tree.ImageList1().size(), 34u);
  for (const auto& picture : tree.ImageList1()) {
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->get_width(), 24);
    EXPECT_EQ(picture->get_height(), 24);
  }

  // Walk the tree in display order: categories at the top level, each
  // followed by its entries, every category expanded.
  std::vector<std::string> shown;
  for (const auto& category : tree.Store()->children()) {
    const catalogue::CatalogueEntry entry = category[columns.entry];
    shown.push_back(entry.Name);
    EXPECT_TRUE(f.window->VST.row_expanded(tree.Store()->get_path(category.get_iter()))) << entry.Name;
    for (const auto& child : category.children()) {
      const catalogue::CatalogueEntry child_entry = child[columns.entry];
      shown.push_back(child_entry.Name);
      EXPECT_TRUE(child.children().empty());
    }
  }
  ASSERT_EQ(shown.size(), 25u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(shown[i], rows[i].Entry.Name);

  // The cells show what the entry holds: name and picture in the first
  // column, the address in the second, which has no picture.
  auto* name_column = f.window->VST.get_column(0);
  auto* url_column = f.window->VST.get_column(1);
  ASSERT_NE(name_column, nullptr);
  ASSERT_NE(url_column, nullptr);
  EXPECT_EQ(url_column->get_cells().size(), 1u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto iter = tree.Store()->get_iter(PathOfRow(*f.window, i));
    name_column->cell_set_cell_data(tree.Store(), iter, false, false);
    url_column->cell_set_cell_data(tree.Store(), iter, false, false);
    auto cells = name_column->get_cells();
    ASSERT_EQ(cells.size(), 2u);
    auto* picture = dynamic_cast<Gtk::CellRendererPixbuf*>(cells[0]);
    auto* name = dynamic_cast<Gtk::CellRendererText*>(cells[1]);
    auto* url = dynamic_cast<Gtk::CellRendererText*>(url_column->get_cells()[0]);
    ASSERT_TRUE(picture && name && url);
    GdkTexture* shown_picture = nullptr;
    g_object_get(picture->gobj(), "texture", &shown_picture, nullptr);
    EXPECT_EQ(shown_picture, tree.ImageList1()[static_cast<std::size_t>(rows[i].Entry.ImageIndex)]->gobj());
    if (shown_picture) g_object_unref(shown_picture);
    EXPECT_EQ(std::string(name->property_text().get_value()), rows[i].Entry.Name);
    EXPECT_EQ(std::string(url->property_text().get_value()), rows[i].Entry.Url);
  }
  EXPECT_FALSE(f.window->VST.get_headers_visible());
}

TEST(CatalogueTree, RowsAre30PixelsHighOnScreen) {
  FakeFixture f;
  f.window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->VST.get_height() > 0; }, 10s));
  test::SpinFor(200ms);
  for (std::size_t row : {0u, 1u, 24u}) {
    Gdk::Rectangle area;
    f.window->VST.get_background_area(PathOfRow(*f.window, row), *f.window->VST.get_column(0), area);
    EXPECT_EQ(area.get_height(), 30) << "row " << row;
  }
}

TEST(CatalogueTree, BeforeTheBrowserExistsChoosingLoadsNothing) {
  FakeFixture f;  // the loader stays pending: no browser
  f.Focus(1);     // Windows 11
  f.Focus(1);
  EXPECT_TRUE(f.log.navigations.empty());
  EXPECT_EQ(f.window->LastFocusedNode(), catalogue::CatalogueNode(1));

  // Once the browser exists, choosing the same entry again still does
  // nothing, and another entry navigates.
  f.loader.MarkInitialised();
  f.window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.log.creations == 1; }, 5s));
  f.log.navigations.clear();  // the first page
  f.Focus(1);
  EXPECT_TRUE(f.log.navigations.empty());
  f.Focus(2);
  ASSERT_EQ(f.log.navigations.size(), 1u);
  EXPECT_EQ(f.log.navigations[0], "https://www.microsoft.com/es-es/software-download/windows10ISO");
  // A category hands on the empty address, which the browser refuses.
  f.Focus(0);
  EXPECT_EQ(f.log.navigations.size(), 1u);
}

TEST(CatalogueTree, ActivatingACategoryFoldsAndUnfoldsIt) {
  FakeFixture f;
  const auto path = PathOfRow(*f.window, 4);  // Suite Offimatica
  ASSERT_TRUE(f.window->VST.row_expanded(path));
  f.window->VST.row_activated(path, *f.window->VST.get_column(0));
  EXPECT_FALSE(f.window->VST.row_expanded(path));
  f.window->VST.row_activated(path, *f.window->VST.get_column(0));
  EXPECT_TRUE(f.window->VST.row_expanded(path));
}

}  // namespace
}  // namespace korvela::ui
