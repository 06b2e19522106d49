#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/singleselection.h>
#include <sigc++/signal.h>

#include "media/drive.h"

namespace korvela::ui {

// One drive of the list's model.
class DriveItem : public Glib::Object {
 public:
  static Glib::RefPtr<DriveItem> create(media::Drive drive);
  const media::Drive& Drive() const { return drive_; }

 protected:
  explicit DriveItem(media::Drive drive) : drive_(std::move(drive)) {}

 private:
  media::Drive drive_;
};

// The drives an image may be written to, one row each ("SanDisk Ultra,
// 32.0 GB"), with a line in their place when there are none ("Insert a USB
// drive", or why the drives cannot be listed). The chosen drive stays chosen
// while the list changes around it.
class DriveList : public Gtk::Box {
 public:
  DriveList();

  // Shows these drives; `empty_text` is what stands in their place when
  // there are none.
  void Show(const std::vector<media::Drive>& drives, const std::string& empty_text);
  // The chosen drive, if any.
  std::optional<media::Drive> Chosen() const;
  // Chooses the drive with this object path, as a click on its row does.
  bool Choose(const std::string& drive_object_path);
  std::size_t Count() const { return items_.size(); }
  // Gives the keyboard focus to the chosen row, else the first one, so that
  // Enter writes to it and the arrows move on; to the list when it is empty.
  void FocusRow();
  // The text of each row, top to bottom.
  std::vector<std::string> RowTexts() const;
  // Several drives written at once: each row has a check box (Space on the
  // row checks it too). The checked drives, top to bottom.
  std::vector<media::Drive> Checked() const;
  // Checks or unchecks the drive with this object path, as its box does.
  bool SetChecked(const std::string& drive_object_path, bool checked);
  // What "Write" writes to: the checked drives, else the chosen one.
  std::vector<media::Drive> Targets() const;

  // Another drive (or none) is chosen, or checked.
  sigc::signal<void()>& signal_chosen_changed() { return chosen_changed_; }
  // Enter or a double click on a row.
  sigc::signal<void()>& signal_activated() { return activated_; }

  Gtk::ListView List;
  // "Insert a USB drive", in place of the list while it is empty.
  Gtk::Label EmptyLabel;

 private:
  void on_setup_row(const Glib::RefPtr<Gtk::ListItem>& item);
  void on_bind_row(const Glib::RefPtr<Gtk::ListItem>& item);

  Glib::RefPtr<Gio::ListStore<DriveItem>> store_;
  std::vector<Glib::RefPtr<DriveItem>> items_;
  Glib::RefPtr<Gtk::SingleSelection> selection_;
  Glib::RefPtr<Gtk::SignalListItemFactory> factory_;
  Gtk::ScrolledWindow scroller_;
  sigc::signal<void()> chosen_changed_;
  std::set<std::string> checked_;
  // Set while a row is bound, when its box is set from `checked_`.
  bool binding_ = false;
  sigc::signal<void()> activated_;
  bool updating_ = false;
};

}  // namespace korvela::ui
