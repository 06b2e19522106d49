#include "ui/drive_list.h"

#include <algorithm>

#include <gdk/gdkkeysyms.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/root.h>

#include "toolkit/accessible_text.h"

namespace korvela::ui {
namespace {

// The accessible name of the list, as a screen reader announces it.
constexpr const char* kListName = "Drives";

}  // namespace

Glib::RefPtr<DriveItem> DriveItem::create(media::Drive drive) {
  return Glib::make_refptr_for_instance(new DriveItem(std::move(drive)));
}

DriveList::DriveList()
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      store_(Gio::ListStore<DriveItem>::create()),
      selection_(Gtk::SingleSelection::create(store_)),
      factory_(Gtk::SignalListItemFactory::create()) {
  // A drive to erase is chosen by the user, never by the list filling up.
  selection_->set_autoselect(false);
  selection_->set_can_unselect(true);
  selection_->signal_selection_changed().connect([this](guint, guint) {
    if (!updating_) chosen_changed_.emit();
  });
  factory_->signal_setup().connect(sigc::mem_fun(*this, &DriveList::on_setup_row));
  factory_->signal_bind().connect(sigc::mem_fun(*this, &DriveList::on_bind_row));

  List.set_name("DriveList");
  List.set_model(selection_);
  List.set_factory(factory_);
  List.set_single_click_activate(false);
  List.add_css_class("drive-list");
  toolkit::SetAccessibleName(List, kListName);
  List.signal_activate().connect([this](guint position) {
    selection_->set_selected(position);
    activated_.emit();
  });
  // The rows take the focus one by one, so Tab would walk through every
  // drive before it reached the buttons; the arrows do that, and Tab goes
  // on to the next control.
  auto keys = Gtk::EventControllerKey::create();
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType state) {
        if (keyval == GDK_KEY_space || keyval == GDK_KEY_KP_Space) {
          const std::optional<media::Drive> chosen = Chosen();
          if (!chosen) return false;
          SetChecked(chosen->object_path, !checked_.contains(chosen->object_path));
          return true;
        }
        if (keyval != GDK_KEY_Tab && keyval != GDK_KEY_KP_Tab && keyval != GDK_KEY_ISO_Left_Tab) return false;
        auto* window = dynamic_cast<Gtk::Widget*>(get_root());
        if (!window) return false;
        const bool back =
            keyval == GDK_KEY_ISO_Left_Tab || (state & Gdk::ModifierType::SHIFT_MASK) != Gdk::ModifierType{};
        List.set_can_focus(false);
        window->child_focus(back ? Gtk::DirectionType::TAB_BACKWARD : Gtk::DirectionType::TAB_FORWARD);
        List.set_can_focus(true);
        return true;
      },
      false);
  List.add_controller(keys);

  scroller_.set_child(List);
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_.set_vexpand(true);
  scroller_.set_has_frame(true);
  toolkit::NameScrollBars(scroller_, kListName);

  EmptyLabel.set_name("DriveListEmpty");
  EmptyLabel.set_vexpand(true);
  EmptyLabel.set_wrap(true);
  EmptyLabel.set_justify(Gtk::Justification::CENTER);
  EmptyLabel.add_css_class("dim-label");
  append(scroller_);
  append(EmptyLabel);
  Show({}, "");
}

void DriveList::on_setup_row(const Glib::RefPtr<Gtk::ListItem>& item) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  auto* check = Gtk::make_managed<Gtk::CheckButton>();
  check->set_margin_start(8);
  // The row takes the keys (Space checks it); the box takes clicks.
  check->set_focusable(false);
  // Its drawn mark repeats what the box's own state says.
  if (auto* mark = check->get_first_child()) toolkit::MakePresentational(*mark);
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_xalign(0);
  label->set_margin(8);
  label->set_hexpand(true);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  box->append(*check);
  box->append(*label);
  item->set_child(*box);
  // The item outlives its child, so the plain pointer is safe here.
  check->signal_toggled().connect([this, raw = item.get(), check] {
    auto drive = std::dynamic_pointer_cast<DriveItem>(raw->get_item());
    if (binding_ || !drive) return;
    SetChecked(drive->Drive().object_path, check->get_active());
  });
}

void DriveList::on_bind_row(const Glib::RefPtr<Gtk::ListItem>& item) {
  auto* box = dynamic_cast<Gtk::Box*>(item->get_child());
  auto drive = std::dynamic_pointer_cast<DriveItem>(item->get_item());
  if (!box || !drive) return;
  auto* check = dynamic_cast<Gtk::CheckButton*>(box->get_first_child());
  auto* label = check ? dynamic_cast<Gtk::Label*>(check->get_next_sibling()) : nullptr;
  if (!label) return;
  const std::string text = media::DriveLabel(drive->Drive());
  label->set_text(text);
  binding_ = true;
  check->set_active(checked_.contains(drive->Drive().object_path));
  binding_ = false;
  toolkit::SetAccessibleName(*check, "Write to " + text);
  // The list wraps the row's box in a row widget of its own, which is what
  // a screen reader meets for the row.
  if (auto* row = box->get_parent()) toolkit::SetAccessibleName(*row, text);
}

void DriveList::Show(const std::vector<media::Drive>& drives, const std::string& empty_text) {
  const std::optional<media::Drive> before = Chosen();
  const auto listed = [&drives](const std::string& path) {
    return std::any_of(drives.begin(), drives.end(), [&](const media::Drive& d) { return d.object_path == path; });
  };
  // Rows that stay are left alone, so the row with the keyboard focus keeps
  // it while another drive comes or goes; a drive that changed gets a new
  // row. The choice is put back by object path at the end. `items_` mirrors
  // the store, so the drives are read without asking the store for them.
  updating_ = true;
  guint at = 0;
  for (const auto& drive : drives) {
    while (at < items_.size() && !listed(items_[at]->Drive().object_path)) {
      items_.erase(items_.begin() + at);
      store_->remove(at);
    }
    if (at < items_.size() && items_[at]->Drive().object_path == drive.object_path) {
      if (!(items_[at]->Drive() == drive)) {
        items_[at] = DriveItem::create(drive);
        store_->splice(at, 1, std::vector<Glib::RefPtr<DriveItem>>{items_[at]});
      }
    } else {
      items_.insert(items_.begin() + at, DriveItem::create(drive));
      store_->insert(at, items_[at]);
    }
    ++at;
  }
  while (items_.size() > at) {
    items_.pop_back();
    store_->remove(at);
  }
  guint chosen = GTK_INVALID_LIST_POSITION;
  for (guint i = 0; before && i < drives.size(); ++i) {
    if (drives[i].object_path == before->object_path) chosen = i;
  }
  if (selection_->get_selected() != chosen) selection_->set_selected(chosen);
  // A drive pulled out is no longer checked, nor when it comes back.
  std::erase_if(checked_, [&](const std::string& path) { return !listed(path); });
  updating_ = false;

  EmptyLabel.set_text(empty_text);
  const bool empty = drives.empty();
  EmptyLabel.set_visible(empty);
  scroller_.set_visible(!empty);
  // The list itself had the focus while it had no rows (the window opened
  // before the drives were known): the first drive takes it over.
  if (!empty && List.has_focus()) FocusRow();
  if (Chosen() != before) chosen_changed_.emit();
}

std::optional<media::Drive> DriveList::Chosen() const {
  const guint position = selection_->get_selected();
  if (position >= items_.size()) return std::nullopt;
  return items_[position]->Drive();
}

bool DriveList::Choose(const std::string& drive_object_path) {
  for (guint i = 0; i < items_.size(); ++i) {
    if (items_[i]->Drive().object_path == drive_object_path) {
      selection_->set_selected(i);
      return true;
    }
  }
  return false;
}

void DriveList::FocusRow() {
  // The list's children are its row widgets, top to bottom; focusing one
  // also moves the list's own idea of the current row.
  const guint chosen = selection_->get_selected();
  guint position = 0;
  for (Gtk::Widget* row = List.get_first_child(); row; row = row->get_next_sibling(), ++position) {
    if (chosen == GTK_INVALID_LIST_POSITION || position == chosen) {
      if (row->grab_focus()) return;
    }
  }
  List.grab_focus();
}

std::vector<media::Drive> DriveList::Checked() const {
  std::vector<media::Drive> drives;
  for (const auto& item : items_) {
    if (checked_.contains(item->Drive().object_path)) drives.push_back(item->Drive());
  }
  return drives;
}

bool DriveList::SetChecked(const std::string& drive_object_path, bool checked) {
  const auto found = std::find_if(items_.begin(), items_.end(), [&](const Glib::RefPtr<DriveItem>& item) {
    return item->Drive().object_path == drive_object_path;
  });
  if (found == items_.end()) return false;
  const bool changed = checked ? checked_.insert(drive_object_path).second : checked_.erase(drive_object_path) > 0;
  if (!changed) return true;
  // The row's box shows it, whichever way it came.
  const auto position = static_cast<guint>(found - items_.begin());
  guint at = 0;
  for (Gtk::Widget* row = List.get_first_child(); row; row = row->get_next_sibling(), ++at) {
    if (at != position) continue;
    if (auto* box = row->get_first_child()) {
      if (auto* check = dynamic_cast<Gtk::CheckButton*>(box->get_first_child())) {
        binding_ = true;
        check->set_active(checked);
        binding_ = false;
      }
    }
  }
  chosen_changed_.emit();
  return true;
}

std::vector<media::Drive> DriveList::Targets() const {
  std::vector<media::Drive> drives = Checked();
  if (drives.empty()) {
    if (const std::optional<media::Drive> chosen = Chosen()) drives.push_back(*chosen);
  }
  return drives;
}

std::vector<std::string> DriveList::RowTexts() const {
  std::vector<std::string> texts;
  for (const auto& item : items_) texts.push_back(media::DriveLabel(item->Drive()));
  return texts;
}

}  // namespace korvela::ui
