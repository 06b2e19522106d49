#include "ui/drive_group_view.h"

#include <algorithm>

#include "media/media_texts.h"
#include "toolkit/accessible_text.h"

namespace korvela::ui {

DriveGroupView::DriveGroupView() : Gtk::Box(Gtk::Orientation::VERTICAL, 8) {
  set_name("DriveGroup");
  toolkit::SetAccessibleName(*this, "Drives being written");
}

void DriveGroupView::Clear() {
  for (auto& row : rows_) remove(row->box);
  rows_.clear();
}

void DriveGroupView::Add(const media::Drive& drive, std::function<void()> cancel) {
  auto row = std::make_unique<Row>();
  const std::string name = media::DriveLabel(drive);
  row->name.set_text(name);
  row->name.set_xalign(0);
  row->name.set_hexpand(true);
  row->name.set_ellipsize(Pango::EllipsizeMode::END);
  row->name.add_css_class("heading");
  row->status.set_xalign(0);
  row->status.set_wrap(true);
  row->status.set_selectable(true);
  row->bar.set_hexpand(true);
  toolkit::SetAccessibleName(row->bar, "Progress of " + name);
  toolkit::SetAccessibleName(row->cancel, "Cancel writing to " + name);
  row->cancel.signal_clicked().connect([button = &row->cancel, cancel = std::move(cancel)] {
    button->set_sensitive(false);
    if (cancel) cancel();
  });
  row->line.append(row->name);
  row->line.append(row->cancel);
  row->box.append(row->line);
  row->box.append(row->bar);
  row->box.append(row->status);
  append(row->box);
  rows_.push_back(std::move(row));
}

void DriveGroupView::ShowProgress(std::size_t index, const media::WriteProgress& progress) {
  if (index >= rows_.size()) return;
  Row& row = *rows_[index];
  row.status.set_text(media::PhaseText(progress.phase));
  if (progress.fraction) {
    row.bar.set_fraction(std::clamp(*progress.fraction, 0.0, 1.0));
  } else {
    row.bar.pulse();
  }
}

void DriveGroupView::ShowEnd(std::size_t index, const media::WriteEnd& end) {
  if (index >= rows_.size()) return;
  Row& row = *rows_[index];
  row.status.set_text(end.message);
  row.status.remove_css_class("write-succeeded");
  row.status.remove_css_class("write-failed");
  row.status.add_css_class(end.outcome == media::WriteOutcome::Written ? "write-succeeded" : "write-failed");
  if (end.outcome == media::WriteOutcome::Written) row.bar.set_fraction(1);
  row.cancel.set_visible(false);
  toolkit::SetAccessibleDescription(row.name, end.message);
}

std::string DriveGroupView::StatusText(std::size_t index) const {
  return index < rows_.size() ? std::string(rows_[index]->status.get_text()) : std::string();
}

}  // namespace korvela::ui
