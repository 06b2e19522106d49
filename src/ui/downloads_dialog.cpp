#include "ui/downloads_dialog.h"

#include <utility>

#include <glibmm/convert.h>
#include <glibmm/miscutils.h>

#include <cmath>

#include "toolkit/accessible_text.h"
#include "ui/time_left_text.h"

namespace korvela::ui {
namespace {

using downloads::DownloadState;

std::string FileUri(const std::filesystem::path& path) {
  try {
    return Glib::filename_to_uri(path.string());
  } catch (const Glib::Error&) {
    return {};
  }
}

}  // namespace

std::string FolderForReading(const std::filesystem::path& folder, const std::filesystem::path& home) {
  const auto clean_home = home.lexically_normal();
  if (clean_home.empty() || clean_home == clean_home.root_path() || !folder.is_absolute()) return folder.string();
  const auto relative = folder.lexically_normal().lexically_relative(clean_home);
  if (relative.empty() || *relative.begin() == "..") return folder.string();
  if (relative == ".") return "~";
  return "~/" + relative.string();
}

std::string DownloadStateText(const downloads::DownloadItem& item) {
  switch (item.State()) {
    case DownloadState::Running:
      // A note on what goes on now comes first; the sources are there
      // only while nothing needs saying.
      if (!item.Note().empty()) return item.Note();
      return item.Sources().empty() ? "Downloading" : "Downloading: " + item.Sources();
    case DownloadState::Paused:
      return item.Note().empty() ? "Paused" : "Paused: " + item.Note();
    case DownloadState::Waiting:
      return "The page started this download without a click: allow it?";
    case DownloadState::Completed:
      return "Completed";
    case DownloadState::Failed:
      return "Failed: " + item.FailureReason();
    case DownloadState::Cancelled:
      return "Cancelled";
  }
  return {};
}

std::string DownloadBytesText(const downloads::DownloadItem& item) {
  std::string text = downloads::FormatBytes(item.ReceivedBytes());
  if (auto total = item.TotalBytes()) text += " of " + downloads::FormatBytes(*total);
  return text;
}

std::string DownloadSpeedText(const downloads::DownloadItem& item) {
  const double speed = item.BytesPerSecond();
  if (item.State() != DownloadState::Running || speed <= 0) return {};
  return downloads::FormatBytes(static_cast<std::uint64_t>(speed)) + "/s";
}

std::string DownloadTimeLeftText(const downloads::DownloadItem& item) {
  if (item.State() != DownloadState::Running) return {};
  auto left = item.TimeLeft();
  if (!left) return {};
  return TimeLeftText(*left);
}

DownloadRow::DownloadRow(std::shared_ptr<downloads::DownloadItem> item, core::Desktop& desktop)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), Checksum(item), item_(std::move(item)), desktop_(desktop) {
  set_margin(8);
  Name.set_xalign(0);
  Name.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  Name.add_css_class("heading");
  Progress.set_hexpand(true);
  toolkit::SetAccessibleName(Progress, "Progress");
  for (auto* label : {&Bytes, &Speed, &TimeLeft, &State}) {
    label->set_xalign(0);
    details_.append(*label);
  }
  // The figures change with every refresh. Fixed widths and figures of one
  // width keep a new text from resizing the row, so a refresh only redraws it
  // instead of laying out the whole window again.
  const std::pair<Gtk::Label*, int> widths[] = {{&Bytes, 20}, {&Speed, 11}, {&TimeLeft, 16}};
  for (const auto& [label, chars] : widths) {
    label->set_width_chars(chars);
    label->add_css_class("numeric");
  }
  State.set_hexpand(true);
  // The figures are empty while they mean nothing (no speed once finished);
  // the names say what each one is even then.
  const std::pair<Gtk::Label*, const char*> names[] = {
      {&Bytes, "Size"}, {&Speed, "Speed"}, {&TimeLeft, "Time left"}, {&State, "State"}};
  for (const auto& [label, name] : names) toolkit::SetAccessibleName(*label, name);
  State.set_ellipsize(Pango::EllipsizeMode::END);
  actions_.set_halign(Gtk::Align::END);
  actions_.append(AllowButton);
  actions_.append(BlockButton);
  actions_.append(PauseButton);
  actions_.append(ResumeButton);
  actions_.append(CancelButton);
  actions_.append(OpenButton);
  actions_.append(ShowFolderButton);
  actions_.append(WriteButton);
  append(Name);
  append(Progress);
  append(details_);
  append(Checksum);
  append(actions_);

  CancelButton.signal_clicked().connect([this] { item_->Cancel(); });
  PauseButton.signal_clicked().connect([this] { item_->Pause(); });
  ResumeButton.signal_clicked().connect([this] { item_->Resume(); });
  AllowButton.signal_clicked().connect([this] { item_->Allow(); });
  BlockButton.signal_clicked().connect([this] { item_->Block(); });
  OpenButton.signal_clicked().connect([this] { desktop_.OpenUri(FileUri(item_->TargetPath())); });
  ShowFolderButton.signal_clicked().connect([this] { desktop_.OpenUri(FileUri(item_->TargetPath().parent_path())); });
  Refresh();
}

void DownloadRow::Refresh() {
  const auto& item = *item_;
  Name.set_text(item.FileName().empty() ? item.SourceUri() : item.FileName());
  if (auto progress = item.Progress()) {
    Progress.set_fraction(*progress);
  } else if (item.State() == DownloadState::Running) {
    Progress.pulse();
  } else {
    Progress.set_fraction(0);
  }
  Bytes.set_text(DownloadBytesText(item));
  Speed.set_text(DownloadSpeedText(item));
  TimeLeft.set_text(DownloadTimeLeftText(item));
  State.set_text(DownloadStateText(item));
  const bool running = item.State() == DownloadState::Running;
  const bool paused = item.State() == DownloadState::Paused;
  const bool waiting = item.State() == DownloadState::Waiting;
  const bool completed = item.State() == DownloadState::Completed;
  AllowButton.set_visible(waiting);
  BlockButton.set_visible(waiting);
  PauseButton.set_visible(item.CanPause());
  ResumeButton.set_visible(item.CanResume());
  CancelButton.set_visible((running || paused) && item.CanCancel());
  OpenButton.set_visible(completed);
  ShowFolderButton.set_visible(completed);
  WriteButton.set_visible(completed);
  Checksum.Refresh();

  const std::string progress_text =
      item.Progress() ? std::to_string(static_cast<int>(std::lround(*item.Progress() * 100))) + " %" : std::string();
  toolkit::SetProgressValue(Progress, item.Progress().value_or(0),
                            progress_text.empty() ? std::string(State.get_text()) : progress_text);
  // The list wraps the row in a row widget of its own, which is the object
  // a screen reader meets; it reads the summary and the checksum and
  // signature verdicts.
  if (auto* list_row = get_parent()) {
    toolkit::SetAccessibleName(*list_row, SpokenSummary());
    Glib::ustring description;
    if (Checksum.get_visible()) {
      description = Checksum.Verdict.get_text();
      if (Checksum.Signature.get_visible()) description += ". " + Checksum.Signature.get_text();
    }
    toolkit::SetAccessibleDescription(*list_row, description);
  }
}

std::string DownloadRow::SpokenSummary() const {
  std::string summary = Name.get_text();
  summary += ", " + State.get_text();
  if (auto progress = item_->Progress()) {
    summary += ", " + std::to_string(static_cast<int>(std::lround(*progress * 100))) + " %";
  }
  return summary;
}

DownloadsDialog::DownloadsDialog(Gtk::Window& parent, downloads::DownloadList& downloads, core::Desktop& desktop)
    : downloads_(downloads), desktop_(desktop) {
  set_name("DownloadsDialog");
  set_title("Downloads");
  set_transient_for(parent);
  set_modal(false);
  set_hide_on_close(true);
  // Wide enough for a SHA-256 on one line.
  set_default_size(680, 360);
  list_.set_selection_mode(Gtk::SelectionMode::NONE);
  list_.set_placeholder(empty_label_);
  toolkit::SetAccessibleName(list_, "Downloads");
  toolkit::NameScrollBars(scroller_, "Downloads");
  scroller_.set_child(list_);
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_.set_vexpand(true);

  FolderLabel.set_xalign(0);
  FolderLabel.set_hexpand(true);
  FolderLabel.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  folder_bar_.set_margin(8);
  folder_bar_.append(FolderLabel);
  folder_bar_.append(ChangeFolderButton);
  ChangeFolderButton.signal_clicked().connect(sigc::mem_fun(*this, &DownloadsDialog::on_change_folder_clicked));
  layout_.append(folder_bar_);
  layout_.append(scroller_);
  set_child(layout_);
  on_folder_changed();
  downloads.signal_folder_changed().connect(sigc::mem_fun(*this, &DownloadsDialog::on_folder_changed));

  for (const auto& item : downloads.Items()) on_download_added(item);
  downloads.signal_added().connect(sigc::mem_fun(*this, &DownloadsDialog::on_download_added));
  downloads.signal_changed().connect(sigc::mem_fun(*this, &DownloadsDialog::on_download_changed));
}

void DownloadsDialog::on_folder_changed() {
  FolderLabel.set_text("Save to: " + FolderForReading(downloads_.Folder(), Glib::get_home_dir()));
}

void DownloadsDialog::on_change_folder_clicked() {
  // The native chooser goes through the desktop's file chooser portal where
  // there is one, so a sandboxed or remote session gets its own dialog.
  chooser_ = Gtk::FileChooserNative::create("Choose the download folder", *this,
                                            Gtk::FileChooser::Action::SELECT_FOLDER, "Choose", "Cancel");
  chooser_->set_modal(true);
  try {
    chooser_->set_current_folder(Gio::File::create_for_path(downloads_.Folder().string()));
  } catch (const Glib::Error&) {
    // A folder that does not exist yet: the chooser starts where it likes.
  }
  chooser_->signal_response().connect([this](int response) {
    auto chooser = std::move(chooser_);
    if (response != Gtk::ResponseType::ACCEPT) return;
    if (auto file = chooser->get_file()) ChooseFolder(file->get_path());
  });
  chooser_->show();
}

void DownloadsDialog::ChooseFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  folder_chosen_.emit(folder);
}

DownloadRow* DownloadsDialog::RowFor(std::uint64_t id) {
  auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : found->second;
}

void DownloadsDialog::on_download_added(const std::shared_ptr<downloads::DownloadItem>& item) {
  if (rows_.count(item->Id())) return;
  auto* row = Gtk::make_managed<DownloadRow>(item, desktop_);
  list_.append(*row);
  rows_[item->Id()] = row;
  // The list only stops drawing its placeholder while it has rows; hidden,
  // the placeholder also leaves the accessibility tree, so a screen reader
  // does not read "No downloads yet." beside the downloads.
  empty_label_.set_visible(rows_.empty());
  row->WriteButton.signal_clicked().connect([this, item] { on_write_clicked(item); });
  // Named now that the list has wrapped it.
  row->Refresh();
}

void DownloadsDialog::on_write_clicked(const std::shared_ptr<downloads::DownloadItem>& item) {
  if (item->State() != DownloadState::Completed) return;
  // The button stays on a file that does not match: the user learns why it
  // is not written instead of wondering where the button went.
  if (auto refusal = WriteRefusal(*item)) {
    desktop_.ShowMessage(*refusal);
    return;
  }
  write_requested_.emit(ImageOfDownload(*item));
}

void DownloadsDialog::on_download_changed(const std::shared_ptr<downloads::DownloadItem>& item) {
  if (auto* row = RowFor(item->Id())) row->Refresh();
}

}  // namespace korvela::ui
