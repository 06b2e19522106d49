#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include "media/drive.h"
#include "media/write_job.h"

namespace korvela::ui {

// The drives of a write to several at once, one row each: the drive's
// name, its step and progress, a Cancel of its own, and how it ended.
class DriveGroupView : public Gtk::Box {
 public:
  DriveGroupView();

  void Clear();
  // A row for `drive`; its Cancel calls `cancel`.
  void Add(const media::Drive& drive, std::function<void()> cancel);
  void ShowProgress(std::size_t index, const media::WriteProgress& progress);
  void ShowEnd(std::size_t index, const media::WriteEnd& end);

  std::size_t Count() const { return rows_.size(); }
  // What row `index` says: its step while it runs, how it ended after.
  std::string StatusText(std::size_t index) const;
  Gtk::Button& CancelButton(std::size_t index) { return rows_[index]->cancel; }

 private:
  struct Row {
    Gtk::Box box{Gtk::Orientation::VERTICAL, 2};
    Gtk::Box line{Gtk::Orientation::HORIZONTAL, 8};
    Gtk::Label name;
    Gtk::Label status;
    Gtk::ProgressBar bar;
    Gtk::Button cancel{"Cancel"};
  };
  std::vector<std::unique_ptr<Row>> rows_;
};

}  // namespace korvela::ui
