// The catalogue list in the main window: what it shows, and what choosing a
// row does, with a fake engine.

#include <gtest/gtest.h>

#include <cstdlib>

#include "browser/gtk/engine_loader.h"
#include "catalogue/catalogue_table.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "catalogue_test_support.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "ui/main_window.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

using test::PositionOfRow;
using test::ViewOfRow;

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
  // Shows the window tall enough for every row to be on screen at once.
  void ShowAllRows() {
    window->set_default_size(kClientWidth, 950);
    window->present();
    ASSERT_TRUE(test::SpinUntil([&] { return window->Catalogue.BoundRows().size() == 25; }, 10s))
        << "only " << window->Catalogue.BoundRows().size() << " rows were put on screen";
    test::SpinFor(200ms);
  }
  void Focus(std::size_t row) { window->Catalogue.Choose(row); }
  bool Expanded(std::size_t row) {
    auto list_row = window->Catalogue.RowAt(PositionOfRow(*window, row));
    return list_row && list_row->get_expanded();
  }
  void Activate(std::size_t row) {
    window->VST.activate_action("list.activate-item", Glib::Variant<guint32>::create(PositionOfRow(*window, row)));
  }
};

TEST(CatalogueTree, ShowsTheTableExpandedWithOnePicturePerRow) {
  FakeFixture f;
  auto& tree = f.window->Catalogue;
  const auto rows = catalogue::CatalogueTable(core::DefaultOrigins());
  ASSERT_EQ(tree.ImageList1().size(), 34u);
  for (const auto& picture : tree.ImageList1()) {
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->get_width(), 24);
    EXPECT_EQ(picture->get_height(), 24);
  }

  // The list in display order: categories at the top level, unfolded, each
  // followed by its entries one level down.
  ASSERT_EQ(tree.Model()->get_n_items(), 25u);
  for (guint i = 0; i < 25; ++i) {
    SCOPED_TRACE(rows[i].Entry.Name);
    EXPECT_EQ(tree.NodeAt(i), catalogue::CatalogueNode(i));
    auto list_row = tree.RowAt(i);
    ASSERT_TRUE(list_row);
    EXPECT_EQ(list_row->get_depth(), rows[i].IsCategory ? 0u : 1u);
    EXPECT_EQ(list_row->is_expandable(), rows[i].IsCategory);
    if (rows[i].IsCategory) {
      EXPECT_TRUE(list_row->get_expanded());
    }
  }

  // The cells show what the entry holds: name and picture in the first
  // column, the address in the second, which has no picture.
  f.ShowAllRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].Entry.Name);
    auto* view = ViewOfRow(*f.window, i);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view->Name.get_text()), rows[i].Entry.Name);
    EXPECT_EQ(std::string(view->Url.get_text()), rows[i].Entry.Url);
    EXPECT_EQ(view->Url.get_visible(), !rows[i].IsCategory);
    EXPECT_EQ(view->Picture.get_paintable(), tree.ImageList1()[static_cast<std::size_t>(rows[i].Entry.ImageIndex)]);
    EXPECT_EQ(catalogue::CatalogueTree::VSTGetImageIndex(rows[i].Entry, 1), -1);
  }
  // There is no header row: the list view has none to show.
  for (auto* child = f.window->VST.get_first_child(); child; child = child->get_next_sibling()) {
    EXPECT_NE(std::string(G_OBJECT_TYPE_NAME(child->gobj())), "GtkColumnViewTitle");
  }
}

TEST(CatalogueTree, RowsAre30PixelsHighOnScreen) {
  FakeFixture f;
  f.ShowAllRows();
  std::optional<int> previous_top;
  for (std::size_t row = 0; row < 25; ++row) {
    auto* view = ViewOfRow(*f.window, row);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->get_parent(), nullptr);
    const auto bounds = test::BoundsIn(*view->get_parent(), f.window->VST);
    EXPECT_EQ(bounds.height, 30) << "row " << row;
    if (previous_top) {
      EXPECT_EQ(bounds.y - *previous_top, 30) << "row " << row << " does not follow the one above";
    }
    previous_top = bounds.y;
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
  f.loader.MarkInitialized();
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
  EXPECT_EQ(f.window->LastFocusedNode(), catalogue::CatalogueNode(0));
}

TEST(CatalogueTree, ActivatingACategoryFoldsAndUnfoldsIt) {
  FakeFixture f;
  f.ShowAllRows();
  constexpr std::size_t kOffice = 4;  // Suite Offimatica
  ASSERT_TRUE(f.Expanded(kOffice));
  f.Activate(kOffice);
  EXPECT_FALSE(f.Expanded(kOffice));
  EXPECT_EQ(f.window->Catalogue.Model()->get_n_items(), 21u) << "its four entries are hidden";
  EXPECT_FALSE(f.window->Catalogue.PositionOfRow(5).has_value());
  f.Activate(kOffice);
  EXPECT_TRUE(f.Expanded(kOffice));
  EXPECT_EQ(f.window->Catalogue.Model()->get_n_items(), 25u);

  // Activating an entry folds nothing and opens nothing by itself: choosing
  // it is what navigates.
  f.Activate(5);
  EXPECT_EQ(f.window->Catalogue.Model()->get_n_items(), 25u);
  EXPECT_TRUE(f.log.navigations.empty());
}

}  // namespace
}  // namespace korvela::ui
