#pragma once

#include <vector>

#include <gdkmm/texture.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>
#include <sigc++/signal.h>

#include "catalogue/catalogue_focus.h"
#include "catalogue/catalogue_table.h"

namespace korvela::catalogue {

inline constexpr int kRowHeight = 30;
inline constexpr int kPictureSize = 24;
inline constexpr int kNameColumnWidth = 250;

// The catalogue's tree view: a tree store whose rows carry their
// CatalogueEntry, two columns ("name" with the picture, "url") drawn by cell
// functions that read the entry, and a signal for every focus move.
class CatalogueTree : public Gtk::ScrolledWindow {
 public:
  CatalogueTree();

  void Clear();
  // Adds a category at the top level, or an entry as the last child of the
  // category added most recently.
  void AddNode(std::size_t row, const CatalogueEntry& entry, bool is_category);
  void ExpandAll();

  // The focused node (a table row, or none) after every focus move.
  sigc::signal<void(CatalogueNode)>& signal_focus_changed() { return focus_changed_; }

  // The picture list, indexes 0 to 33.
  const std::vector<Glib::RefPtr<Gdk::Texture>>& ImageList1() const { return images_; }

  Gtk::TreeView VST;
  Glib::RefPtr<Gtk::TreeStore> Store() const { return store_; }

  struct Columns : Gtk::TreeModelColumnRecord {
    Columns() {
      add(row);
      add(entry);
    }
    Gtk::TreeModelColumn<std::size_t> row;
    Gtk::TreeModelColumn<CatalogueEntry> entry;
  };
  const Columns& ModelColumns() const { return columns_; }

 private:
  void VSTGetText(Gtk::CellRenderer* renderer, const Gtk::TreeModel::const_iterator& iter, int column);
  void VSTGetImageIndex(Gtk::CellRenderer* renderer, const Gtk::TreeModel::const_iterator& iter);
  void on_cursor_changed();
  void on_row_activated(const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn* column);

  Columns columns_;
  Glib::RefPtr<Gtk::TreeStore> store_;
  Gtk::TreeViewColumn name_column_{"name"};
  Gtk::TreeViewColumn url_column_{"url"};
  Gtk::CellRendererPixbuf picture_renderer_;
  Gtk::CellRendererText name_renderer_;
  Gtk::CellRendererText url_renderer_;
  std::vector<Glib::RefPtr<Gdk::Texture>> images_;
  Gtk::TreeModel::iterator current_category_;
  sigc::signal<void(CatalogueNode)> focus_changed_;
};

}  // namespace korvela::catalogue
