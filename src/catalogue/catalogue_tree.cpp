#include "catalogue/catalogue_tree.h"

#include <cstdio>

#include <gdkmm/pixbuf.h>

namespace korvela::catalogue {
namespace {

std::string PicturePath(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "/com/halvorsoft/korvela/icons/catalogue/%02d.svg", index);
  return name;
}

}  // namespace

CatalogueTree::CatalogueTree() : store_(Gtk::TreeStore::create(columns_)) {
  set_name("VSTScroller");
  set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
  set_vexpand(true);

  images_.reserve(kPictureCount);
  for (int i = 0; i < kPictureCount; ++i) {
    images_.push_back(
        Gdk::Texture::create_for_pixbuf(Gdk::Pixbuf::create_from_resource(PicturePath(i), kPictureSize, kPictureSize)));
  }

  VST.set_name("VST");
  VST.set_model(store_);
  VST.set_headers_visible(false);
  VST.set_enable_tree_lines(false);
  VST.set_show_expanders(true);
  VST.set_enable_search(false);
  VST.set_reorderable(false);
  VST.get_selection()->set_mode(Gtk::SelectionMode::SINGLE);

  name_renderer_.set_fixed_size(-1, kRowHeight);
  name_renderer_.property_ellipsize() = Pango::EllipsizeMode::END;
  picture_renderer_.set_fixed_size(kPictureSize, kRowHeight);
  url_renderer_.set_fixed_size(-1, kRowHeight);

  name_column_.pack_start(picture_renderer_, false);
  name_column_.pack_start(name_renderer_, true);
  name_column_.set_cell_data_func(picture_renderer_, [this](Gtk::CellRenderer* renderer, const auto& iter) {
    VSTGetImageIndex(renderer, iter);
  });
  name_column_.set_cell_data_func(name_renderer_, [this](Gtk::CellRenderer* renderer, const auto& iter) {
    VSTGetText(renderer, iter, 0);
  });
  name_column_.set_sizing(Gtk::TreeViewColumn::Sizing::FIXED);
  name_column_.set_fixed_width(kNameColumnWidth);
  url_column_.pack_start(url_renderer_, true);
  url_column_.set_cell_data_func(url_renderer_, [this](Gtk::CellRenderer* renderer, const auto& iter) {
    VSTGetText(renderer, iter, 1);
  });
  VST.append_column(name_column_);
  VST.append_column(url_column_);

  VST.signal_cursor_changed().connect(sigc::mem_fun(*this, &CatalogueTree::on_cursor_changed));
  VST.signal_row_activated().connect(sigc::mem_fun(*this, &CatalogueTree::on_row_activated));
  set_child(VST);
}

void CatalogueTree::Clear() {
  store_->clear();
  current_category_ = {};
}

void CatalogueTree::AddNode(std::size_t row, const CatalogueEntry& entry, bool is_category) {
  Gtk::TreeModel::iterator node;
  if (is_category || !current_category_) {
    node = store_->append();
    if (is_category) current_category_ = node;
  } else {
    node = store_->append(current_category_->children());
  }
  (*node)[columns_.row] = row;
  (*node)[columns_.entry] = entry;
}

void CatalogueTree::ExpandAll() { VST.expand_all(); }

void CatalogueTree::VSTGetText(Gtk::CellRenderer* renderer, const Gtk::TreeModel::const_iterator& iter,
                               int column) {
  const CatalogueEntry entry = (*iter)[columns_.entry];
  static_cast<Gtk::CellRendererText*>(renderer)->property_text() = column == 0 ? entry.Name : entry.Url;
}

void CatalogueTree::VSTGetImageIndex(Gtk::CellRenderer* renderer, const Gtk::TreeModel::const_iterator& iter) {
  const CatalogueEntry entry = (*iter)[columns_.entry];
  Glib::RefPtr<Gdk::Texture> picture;
  if (entry.ImageIndex >= 0 && entry.ImageIndex < static_cast<int>(images_.size())) {
    picture = images_[static_cast<std::size_t>(entry.ImageIndex)];
  }
  static_cast<Gtk::CellRendererPixbuf*>(renderer)->property_texture() = picture;
}

void CatalogueTree::on_cursor_changed() {
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  VST.get_cursor(path, column);
  CatalogueNode node;
  if (!path.empty()) {
    if (auto iter = store_->get_iter(path)) node = static_cast<std::size_t>((*iter)[columns_.row]);
  }
  focus_changed_.emit(node);
}

void CatalogueTree::on_row_activated(const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn*) {
  // A double-click (or Enter) on a category folds or unfolds it.
  auto iter = store_->get_iter(path);
  if (!iter || iter->children().empty()) return;
  if (VST.row_expanded(path)) {
    VST.collapse_row(path);
  } else {
    VST.expand_row(path, false);
  }
}

}  // namespace korvela::catalogue
