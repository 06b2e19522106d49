#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gdkmm/texture.h>
#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/treeexpander.h>
#include <gtkmm/treelistmodel.h>
#include <gtkmm/treelistrow.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include "catalogue/catalogue_focus.h"
#include "catalogue/catalogue_table.h"

namespace korvela::catalogue {

inline constexpr int kRowHeight = 30;
inline constexpr int kPictureSize = 24;
inline constexpr int kNameColumnWidth = 250;

// The accessible name of the catalogue list, as a screen reader announces it.
inline constexpr const char* kCatalogueAccessibleName = "Catalogue";

// One node of the catalogue: its table row, its record and, for a category,
// the entries below it.
class CatalogueNodeItem : public Glib::Object {
 public:
  static Glib::RefPtr<CatalogueNodeItem> create(std::size_t row, const CatalogueEntry& entry, bool is_category);

  std::size_t Row() const { return row_; }
  const CatalogueEntry& Entry() const { return entry_; }
  bool IsCategory() const { return children_ != nullptr; }
  // The entries of a category; null for an entry.
  const Glib::RefPtr<Gio::ListStore<CatalogueNodeItem>>& Children() const { return children_; }

 protected:
  CatalogueNodeItem(std::size_t row, const CatalogueEntry& entry, bool is_category);

 private:
  std::size_t row_;
  CatalogueEntry entry_;
  Glib::RefPtr<Gio::ListStore<CatalogueNodeItem>> children_;
};

// What one row of the list shows: the expander (indentation and the fold
// button of a category) holding the picture and the name, in a first cell of
// the name column's width, then the address.
class CatalogueRowView : public Gtk::Box {
 public:
  CatalogueRowView();
  ~CatalogueRowView() override;

  Gtk::TreeExpander Expander;
  Gtk::Box NameCell{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Image Picture;
  Gtk::Label Name;
  Gtk::Label Url;

  // The list row shown here while the view is bound, and its node.
  Glib::RefPtr<Gtk::TreeListRow> ListRow;
  Glib::RefPtr<CatalogueNodeItem> Node;
  // Follows a category's folding while the view shows it.
  sigc::connection ExpandedWatch;
};

// The catalogue list: a tree list model over the table's rows, shown by a
// list view whose rows carry a tree expander, and a signal for every move of
// the chosen row. The selection follows the keyboard focus in a list view, so
// the selected row is the one that "has the focus".
class CatalogueTree : public Gtk::ScrolledWindow {
 public:
  CatalogueTree();

  void Clear();
  // Adds a category at the top level, or an entry as the last child of the
  // category added most recently.
  void AddNode(std::size_t row, const CatalogueEntry& entry, bool is_category);
  void ExpandAll();

  // The chosen node (a table row, or none) after every move of the choice.
  sigc::signal<void(CatalogueNode)>& signal_focus_changed() { return focus_changed_; }

  // The picture list, indexes 0 to 33.
  const std::vector<Glib::RefPtr<Gdk::Texture>>& ImageList1() const { return images_; }

  // A cell's text: the name in column 0, the address in column 1.
  static std::string VSTGetText(const CatalogueEntry& entry, int column);
  // A cell's picture index: the entry's picture in column 0, none (-1) in
  // column 1.
  static int VSTGetImageIndex(const CatalogueEntry& entry, int column);

  Gtk::ListView VST;
  Glib::RefPtr<Gtk::TreeListModel> Model() const { return model_; }
  Glib::RefPtr<Gtk::SingleSelection> Selection() const { return selection_; }

  // The list row at a position of the shown list, or null.
  Glib::RefPtr<Gtk::TreeListRow> RowAt(guint position) const;
  // The position of a table row in the shown list, while it is shown.
  std::optional<guint> PositionOfRow(std::size_t row) const;
  // The node shown at a position, or none.
  CatalogueNode NodeAt(guint position) const;
  // Chooses a table row and gives it the keyboard focus, as a click does.
  void Choose(std::size_t row);
  // The row views bound to the list right now, by the table row they show.
  std::map<std::size_t, CatalogueRowView*> BoundRows() const;

  // Gives the keyboard focus to the row at a position, if it is on screen.
  void FocusPosition(guint position);
  // Folds or unfolds the category at a position; entries stay as they are.
  void ToggleExpanded(guint position);

 private:
  void on_setup_row(const Glib::RefPtr<Gtk::ListItem>& item);
  void on_bind_row(const Glib::RefPtr<Gtk::ListItem>& item);
  void on_unbind_row(const Glib::RefPtr<Gtk::ListItem>& item);
  void on_selection_changed(guint position, guint n_items);
  void on_activate(guint position);
  bool on_key_pressed(guint keyval, guint keycode, Gdk::ModifierType state);
  Glib::RefPtr<Gtk::TreeListRow> FocusedRow() const;
  bool LeaveList(Gtk::DirectionType direction);

  std::vector<Glib::RefPtr<Gdk::Texture>> images_;
  Glib::RefPtr<Gio::ListStore<CatalogueNodeItem>> top_level_;
  Glib::RefPtr<Gtk::TreeListModel> model_;
  Glib::RefPtr<Gtk::SingleSelection> selection_;
  Glib::RefPtr<Gtk::SignalListItemFactory> factory_;
  Glib::RefPtr<CatalogueNodeItem> current_category_;
  std::map<CatalogueRowView*, Glib::RefPtr<Gtk::ListItem>> bound_;
  sigc::signal<void(CatalogueNode)> focus_changed_;
};

}  // namespace korvela::catalogue
