#include "catalogue/gtk/catalogue_tree.h"

#include <cstdio>

#include <gdk/gdkkeysyms.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/root.h>

#include "toolkit/accessible_text.h"
#include "toolkit/artwork.h"

namespace korvela::catalogue {
namespace {

std::string PicturePath(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "/com/halvorsoft/korvela/icons/catalogue/%02d.png", index);
  return name;
}

// The list row widget that the list view wraps around a row view. It is the
// object a screen reader meets for the row, so the row's name and folding
// state go onto it.
Gtk::Widget* ListRowWidgetOf(CatalogueRowView& view) { return view.get_parent(); }

}  // namespace

Glib::RefPtr<CatalogueNodeItem> CatalogueNodeItem::create(std::size_t row, const CatalogueEntry& entry,
                                                          bool is_category) {
  return Glib::make_refptr_for_instance(new CatalogueNodeItem(row, entry, is_category));
}

CatalogueNodeItem::CatalogueNodeItem(std::size_t row, const CatalogueEntry& entry, bool is_category)
    : row_(row), entry_(entry), children_(is_category ? Gio::ListStore<CatalogueNodeItem>::create() : nullptr) {}

CatalogueRowView::CatalogueRowView() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0) {
  add_css_class("catalogue-row");
  set_size_request(-1, kRowHeight);
  // The picture repeats what the name says, so it is not read out.
  toolkit::MakePresentational(Picture);
  Picture.set_pixel_size(kPictureSize);
  Picture.set_size_request(kPictureSize, kPictureSize);
  Name.set_xalign(0);
  Name.set_hexpand(true);
  Name.set_ellipsize(Pango::EllipsizeMode::END);
  NameCell.append(Picture);
  NameCell.append(Name);
  Expander.set_child(NameCell);
  Expander.set_indent_for_icon(true);
  Expander.set_size_request(kNameColumnWidth, kRowHeight);
  Expander.set_hexpand(false);
  // The row itself takes the focus, so a screen reader announces the row
  // with its name rather than the expander inside it.
  Expander.set_focusable(false);
  set_focusable(false);
  Url.set_xalign(0);
  Url.set_margin_start(6);
  Url.add_css_class("catalogue-url");
  append(Expander);
  append(Url);
}

CatalogueRowView::~CatalogueRowView() {
  // The list row can outlive its view when the list goes away without
  // unbinding first; its notifications must not reach a destroyed view.
  ExpandedWatch.disconnect();
}

CatalogueTree::CatalogueTree()
    : top_level_(Gio::ListStore<CatalogueNodeItem>::create()),
      model_(Gtk::TreeListModel::create(
          top_level_,
          [](const Glib::RefPtr<Glib::ObjectBase>& item) -> Glib::RefPtr<Gio::ListModel> {
            auto node = std::dynamic_pointer_cast<CatalogueNodeItem>(item);
            if (!node || !node->IsCategory()) return {};
            return node->Children();
          },
          /*passthrough=*/false, /*autoexpand=*/false)),
      selection_(Gtk::SingleSelection::create(model_)),
      factory_(Gtk::SignalListItemFactory::create()) {
  set_name("VSTScroller");
  set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
  set_vexpand(true);

  images_.reserve(kPictureCount);
  for (int i = 0; i < kPictureCount; ++i) {
    // Drawn as PNG at build time: decoding needs neither librsvg nor the
    // MIME database, and a picture that cannot be decoded is left out (and
    // named on standard error) instead of stopping the window.
    images_.push_back(toolkit::LoadArtwork(PicturePath(i), kPictureSize, kPictureSize));
  }

  // Nothing is chosen until the user chooses: the first row must not count
  // as a choice just because the list was filled.
  selection_->set_autoselect(false);
  selection_->set_can_unselect(true);
  selection_->signal_selection_changed().connect(sigc::mem_fun(*this, &CatalogueTree::on_selection_changed));

  factory_->signal_setup().connect(sigc::mem_fun(*this, &CatalogueTree::on_setup_row));
  factory_->signal_bind().connect(sigc::mem_fun(*this, &CatalogueTree::on_bind_row));
  factory_->signal_unbind().connect(sigc::mem_fun(*this, &CatalogueTree::on_unbind_row));

  VST.set_name("VST");
  VST.set_model(selection_);
  VST.set_factory(factory_);
  VST.set_single_click_activate(false);
  VST.set_show_separators(false);
  VST.set_enable_rubberband(false);
  toolkit::SetAccessibleName(VST, kCatalogueAccessibleName);
  VST.signal_activate().connect(sigc::mem_fun(*this, &CatalogueTree::on_activate));

  // Folding keys act before the list's own arrow handling.
  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(sigc::mem_fun(*this, &CatalogueTree::on_key_pressed), false);
  VST.add_controller(keys);
  set_child(VST);
}

void CatalogueTree::Clear() {
  selection_->unselect_all();
  top_level_->remove_all();
  current_category_.reset();
}

void CatalogueTree::AddNode(std::size_t row, const CatalogueEntry& entry, bool is_category) {
  auto node = CatalogueNodeItem::create(row, entry, is_category);
  if (is_category || !current_category_) {
    top_level_->append(node);
    if (is_category) current_category_ = node;
  } else {
    current_category_->Children()->append(node);
  }
}

void CatalogueTree::ExpandAll() {
  // Unfolding a category inserts its entries right after it, so the walk
  // meets them next; none of them can fold.
  for (guint i = 0; i < model_->get_n_items(); ++i) {
    auto row = model_->get_row(i);
    if (row && row->is_expandable()) row->set_expanded(true);
  }
}

std::string CatalogueTree::VSTGetText(const CatalogueEntry& entry, int column) {
  return column == 0 ? entry.Name : column == 1 ? entry.Url : std::string();
}

int CatalogueTree::VSTGetImageIndex(const CatalogueEntry& entry, int column) {
  return column == 0 ? entry.ImageIndex : -1;
}

Glib::RefPtr<Gtk::TreeListRow> CatalogueTree::RowAt(guint position) const {
  if (position >= model_->get_n_items()) return {};
  return model_->get_row(position);
}

std::optional<guint> CatalogueTree::PositionOfRow(std::size_t row) const {
  for (guint i = 0; i < model_->get_n_items(); ++i) {
    if (NodeAt(i) == CatalogueNode(row)) return i;
  }
  return std::nullopt;
}

CatalogueNode CatalogueTree::NodeAt(guint position) const {
  auto row = RowAt(position);
  if (!row) return std::nullopt;
  auto node = std::dynamic_pointer_cast<CatalogueNodeItem>(row->get_item());
  if (!node) return std::nullopt;
  return node->Row();
}

void CatalogueTree::Choose(std::size_t row) {
  auto position = PositionOfRow(row);
  if (!position) return;
  FocusPosition(*position);
  selection_->set_selected(*position);
}

void CatalogueTree::FocusPosition(guint position) {
  // The list follows the keyboard focus from its row widgets, so focusing
  // the row's widget also moves the list's own idea of the current row.
  // Scrolling to the row may bind other rows, so the widget is found first.
  Gtk::Widget* row_widget = nullptr;
  for (const auto& [view, item] : bound_) {
    if (item->get_position() == position) row_widget = ListRowWidgetOf(*view);
  }
  if (row_widget) row_widget->grab_focus();
}

std::map<std::size_t, CatalogueRowView*> CatalogueTree::BoundRows() const {
  std::map<std::size_t, CatalogueRowView*> rows;
  for (const auto& [view, item] : bound_) {
    if (view->Node) rows[view->Node->Row()] = view;
  }
  return rows;
}

void CatalogueTree::ToggleExpanded(guint position) {
  auto row = RowAt(position);
  if (row && row->is_expandable()) row->set_expanded(!row->get_expanded());
}

void CatalogueTree::on_setup_row(const Glib::RefPtr<Gtk::ListItem>& item) {
  item->set_child(*Gtk::make_managed<CatalogueRowView>());
}

void CatalogueTree::on_bind_row(const Glib::RefPtr<Gtk::ListItem>& item) {
  auto* view = dynamic_cast<CatalogueRowView*>(item->get_child());
  auto list_row = std::dynamic_pointer_cast<Gtk::TreeListRow>(item->get_item());
  if (!view || !list_row) return;
  auto node = std::dynamic_pointer_cast<CatalogueNodeItem>(list_row->get_item());
  if (!node) return;
  view->ListRow = list_row;
  view->Node = node;
  bound_[view] = item;
  view->Expander.set_list_row(list_row);

  const CatalogueEntry& entry = node->Entry();
  view->Name.set_text(VSTGetText(entry, 0));
  view->Url.set_text(VSTGetText(entry, 1));
  view->Url.set_visible(!view->Url.get_text().empty());
  const int picture = VSTGetImageIndex(entry, 0);
  if (picture >= 0 && picture < static_cast<int>(images_.size())) {
    view->Picture.set(images_[static_cast<std::size_t>(picture)]);
  } else {
    view->Picture.clear();
  }

  if (auto* row_widget = ListRowWidgetOf(*view)) {
    toolkit::SetAccessibleName(*row_widget, entry.Name);
    toolkit::SetExpandedState(*row_widget,
                              list_row->is_expandable() ? std::optional<bool>(list_row->get_expanded()) : std::nullopt);
  }
  // A category's folding state is read out as it changes.
  view->ExpandedWatch.disconnect();
  if (list_row->is_expandable()) {
    view->ExpandedWatch = list_row->property_expanded().signal_changed().connect([view] {
      if (!view->ListRow) return;
      if (auto* row_widget = ListRowWidgetOf(*view))
        toolkit::SetExpandedState(*row_widget, view->ListRow->get_expanded());
    });
  }
}

void CatalogueTree::on_unbind_row(const Glib::RefPtr<Gtk::ListItem>& item) {
  auto* view = dynamic_cast<CatalogueRowView*>(item->get_child());
  if (!view) return;
  view->ExpandedWatch.disconnect();
  view->Expander.unset_list_row();
  view->ListRow.reset();
  view->Node.reset();
  bound_.erase(view);
}

void CatalogueTree::on_selection_changed(guint, guint) {
  const guint selected = selection_->get_selected();
  focus_changed_.emit(selected == GTK_INVALID_LIST_POSITION ? CatalogueNode() : NodeAt(selected));
}

void CatalogueTree::on_activate(guint position) {
  // A double-click (or Enter) on a category folds or unfolds it.
  ToggleExpanded(position);
}

bool CatalogueTree::LeaveList(Gtk::DirectionType direction) {
  // The list's rows are focusable one by one, and Tab would walk through all
  // 25 of them; in a tree the arrows do that, and Tab goes on to the next
  // control. While the rows cannot take the focus, the window's own focus
  // move passes over the list.
  auto* root = get_root();
  auto* window = root ? dynamic_cast<Gtk::Widget*>(root) : nullptr;
  if (!window) return false;
  VST.set_can_focus(false);
  window->child_focus(direction);
  VST.set_can_focus(true);
  return true;
}

Glib::RefPtr<Gtk::TreeListRow> CatalogueTree::FocusedRow() const {
  // The keyboard focus sits on the list's row widget, or inside it on the
  // fold button; either way the row view is at hand.
  auto* root = const_cast<CatalogueTree*>(this)->get_root();
  Gtk::Widget* focus = root ? root->get_focus() : nullptr;
  for (Gtk::Widget* widget = focus; widget && widget != &VST; widget = widget->get_parent()) {
    if (auto* view = dynamic_cast<CatalogueRowView*>(widget)) return view->ListRow;
    if (auto* view = dynamic_cast<CatalogueRowView*>(widget->get_first_child())) return view->ListRow;
  }
  return RowAt(selection_->get_selected());
}

bool CatalogueTree::on_key_pressed(guint keyval, guint, Gdk::ModifierType state) {
  if (keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab || keyval == GDK_KEY_ISO_Left_Tab) {
    const bool back = keyval == GDK_KEY_ISO_Left_Tab || (state & Gdk::ModifierType::SHIFT_MASK) != Gdk::ModifierType{};
    return LeaveList(back ? Gtk::DirectionType::TAB_BACKWARD : Gtk::DirectionType::TAB_FORWARD);
  }
  // With Ctrl or Shift the keys keep their list meaning.
  if ((state & (Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::SHIFT_MASK)) != Gdk::ModifierType{}) {
    if (keyval != GDK_KEY_plus && keyval != GDK_KEY_minus) return false;
  }
  const bool unfold =
      keyval == GDK_KEY_Right || keyval == GDK_KEY_KP_Right || keyval == GDK_KEY_plus || keyval == GDK_KEY_KP_Add;
  const bool fold =
      keyval == GDK_KEY_Left || keyval == GDK_KEY_KP_Left || keyval == GDK_KEY_minus || keyval == GDK_KEY_KP_Subtract;
  if (!unfold && !fold) return false;
  auto row = FocusedRow();
  if (!row) return false;
  if (row->is_expandable()) {
    row->set_expanded(unfold);
    return true;
  }
  // Left on an entry goes up to its category, as in a tree.
  if (keyval == GDK_KEY_Left || keyval == GDK_KEY_KP_Left) {
    if (auto parent = row->get_parent()) {
      const guint position = parent->get_position();
      FocusPosition(position);
      selection_->set_selected(position);
      return true;
    }
  }
  return false;
}

}  // namespace korvela::catalogue
