#include "ui/write_drive_window.h"

#include <gdk/gdkkeysyms.h>

#include <glibmm/convert.h>
#include <glibmm/main.h>
#include <gtkmm/eventcontrollerkey.h>

#include "downloads/inflight_folder.h"
#include "media/drive.h"
#include "media/media_texts.h"
#include "media/windows_stick_texts.h"
#include "toolkit/accessible_text.h"
#include "toolkit/gui_thread.h"
#include "ui/stop_write_question.h"

namespace korvela::ui {
namespace {

constexpr const char* kInhibitReason = "Writing an image to a USB drive";
constexpr const char* kGoodClass = "write-succeeded";
constexpr const char* kBadClass = "write-failed";

const char* CompressionName(media::Compression compression) {
  switch (compression) {
    case media::Compression::None:
      return "";
    case media::Compression::Xz:
      return "xz";
    case media::Compression::Gzip:
      return "gzip";
    case media::Compression::Zstd:
      return "zstd";
    case media::Compression::Bzip2:
      return "bzip2";
    case media::Compression::Zip:
      return "zip";
  }
  return "";
}

}  // namespace

std::string ImageDetailsText(const media::ImageInfo& info) {
  if (info.kind == media::ImageKind::Unusable) return {};
  if (info.compression == media::Compression::None) return media::DriveSizeText(info.size.value_or(info.file_size));
  std::string text = CompressionName(info.compression);
  if (info.size) return text + ", " + media::DriveSizeText(*info.size) + " unpacked";
  return text + ", " + media::DriveSizeText(info.file_size) + " packed";
}

WriteDriveWindow::WriteDriveWindow(Gtk::Window* parent, ImageToWrite image, const DriveServices& services,
                                   const std::filesystem::path& download_folder)
    : image_(std::move(image)), services_(services) {
  writes_ = services_.writes;
  // install.wim is copied out beside the downloads in flight to be split.
  if (!download_folder.empty()) inflight_folder_ = download_folder / downloads::kInFlightFolderName;
  if (!writes_) {
    own_writes_ = std::make_unique<media::WriteService>(toolkit::GuiThreadPoster());
    writes_ = own_writes_.get();
  }
  set_name("WriteDriveWindow");
  set_title(kWriteDriveTitle);
  if (parent) set_transient_for(*parent);
  set_modal(false);
  set_hide_on_close(true);
  set_default_size(520, 420);

  ImageName.set_name("WriteImageName");
  // A file chosen from disk may have a name that is not UTF-8: it is shown
  // as the desktop shows such names.
  const std::string shown_path = Glib::filename_display_name(image_.path.string());
  ImageName.set_text(Glib::filename_display_basename(image_.path.string()));
  ImageName.set_xalign(0);
  ImageName.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  ImageName.add_css_class("heading");
  toolkit::SetAccessibleDescription(ImageName, shown_path);
  ImageName.set_tooltip_text(shown_path);
  ImageDetails.set_name("WriteImageDetails");
  ImageDetails.set_xalign(0);
  ImageDetails.set_text(kCheckingImageText);
  Verdict.set_name("WriteImageVerdict");
  Verdict.set_xalign(0);
  Verdict.set_wrap(true);
  Verdict.set_text(image_.verdict);

  DrivesCaption.set_xalign(0);
  DrivesCaption.set_mnemonic_widget(Drives.List);
  // The caption's mnemonic also labels the list, which would then read
  // "Drives Drive:".
  toolkit::ReplaceAccessibleName(Drives.List, "Drives");
  Drives.set_vexpand(true);
  Drives.set_size_request(-1, 120);

  Progress.set_visible(false);
  Steps.set_visible(false);
  Group.set_visible(false);
  Status.set_name("WriteStatus");
  Status.set_xalign(0);
  Status.set_wrap(true);
  Status.set_selectable(true);
  Status.set_visible(false);

  WriteButton.set_name("WriteButton");
  WriteButton.add_css_class("destructive-action");
  toolkit::SetAccessibleDescription(WriteButton, "Erase the chosen drive and write the image to it");
  CancelButton.set_name("WriteCancelButton");
  toolkit::SetAccessibleDescription(CancelButton, "Stop the write");
  CloseButton.set_name("WriteCloseButton");
  buttons_.set_halign(Gtk::Align::END);
  buttons_.append(CancelButton);
  buttons_.append(CloseButton);
  buttons_.append(WriteButton);

  layout_.set_margin(16);
  layout_.append(ImageName);
  layout_.append(ImageDetails);
  layout_.append(Verdict);
  layout_.append(DrivesCaption);
  layout_.append(Drives);
  layout_.append(Progress);
  layout_.append(Steps);
  layout_.append(Group);
  layout_.append(Status);
  layout_.append(buttons_);
  set_child(layout_);

  WriteButton.signal_clicked().connect(sigc::mem_fun(*this, &WriteDriveWindow::WriteClicked));
  CancelButton.signal_clicked().connect(sigc::mem_fun(*this, &WriteDriveWindow::CancelClicked));
  CloseButton.signal_clicked().connect([this] { close(); });
  Drives.signal_chosen_changed().connect(sigc::mem_fun(*this, &WriteDriveWindow::UpdateButtons));
  Drives.signal_activated().connect(sigc::mem_fun(*this, &WriteDriveWindow::WriteClicked));
  signal_close_request().connect(sigc::mem_fun(*this, &WriteDriveWindow::on_close_requested), false);
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType) {
        if (keyval != GDK_KEY_Escape) return false;
        // Escape never stops a write by accident: Cancel does.
        if (!writing_) close();
        return true;
      },
      false);
  add_controller(keys);

  std::vector<std::filesystem::path> protected_paths = services_.protected_paths;
  protected_paths.push_back(image_.path);
  if (!download_folder.empty()) protected_paths.push_back(download_folder);
  if (services_.monitor) {
    services_.monitor->ExcludeDrivesHolding(protected_paths);
    drives_changed_ =
        services_.monitor->signal_changed().connect(sigc::mem_fun(*this, &WriteDriveWindow::on_drives_changed));
  }
  on_drives_changed();
  UpdateButtons();
  // The keyboard starts on the first drive: Enter writes to it (after the
  // question), the arrows choose another.
  signal_map().connect([this] {
    if (!writing_) Drives.FocusRow();
  });

  media::CheckImageAsync(image_.path,
                         guard_.Guarded([this](media::ImageInfo info) { on_image_checked(std::move(info)); }));
}

WriteDriveWindow::~WriteDriveWindow() {
  // A question still kept has been answered or is dropped now. Destroyed
  // here, outside the main loop, a dialog shown and hidden moments ago
  // leaves GTK a pending size request on its surface that reaches the freed
  // dialog later; it is hidden, cut off from this window, and let go on the
  // main loop instead.
  for (auto& dialog : questions_.TakeAll()) {
    if (auto* question = dynamic_cast<toolkit::QuestionDialog*>(dialog.get())) question->OnAnswer(nullptr);
    dialog->hide();
    Glib::signal_idle().connect_once([kept = std::shared_ptr<Gtk::Window>(std::move(dialog))] {});
  }
  drives_changed_.disconnect();
  // The program's service keeps the job running; nothing it reports after
  // this reaches the window. A service of the window's own stops it and
  // waits for its worker as it goes.
  job_progress_.disconnect();
  job_end_.disconnect();
  job_.reset();
  stick_job_.reset();
  for (auto& connection : group_connections_) connection.disconnect();
  group_jobs_.clear();
  own_writes_.reset();
  if (release_inhibit_) release_inhibit_();
}

void WriteDriveWindow::on_image_checked(media::ImageInfo info) {
  info_ = std::move(info);
  ImageDetails.set_text(ImageDetailsText(*info_));
  switch (info_->kind) {
    case media::ImageKind::WindowsInstaller:
      if (OffersWindowsStick()) {
        WriteButton.set_label(media::kMakeWindowsStickText);
        toolkit::SetAccessibleDescription(WriteButton, media::kWindowsStickBody);
        ShowStatus(media::kWindowsStickBody, Tone::Plain);
        ReadWindowsStickHelp();
        break;
      }
      ShowStatus(info_->error.empty() ? std::string(media::kWindowsImageText) : info_->error, Tone::Bad);
      break;
    case media::ImageKind::Unusable:
      ShowStatus(info_->error, Tone::Bad);
      break;
    case media::ImageKind::Raw:
    case media::ImageKind::Compressed:
      break;
  }
  UpdateButtons();
}

void WriteDriveWindow::on_drives_changed() {
  if (!services_.monitor) {
    Drives.Show({}, "Drives cannot be listed here.");
    return;
  }
  // A drive pulled out, or a card swapped in its reader, while the user is
  // asked whether to erase it: the question goes, rather than being
  // answered about a medium that is not the one asked about.
  if (confirmation_) {
    for (const media::Drive& asked : asked_drives_) {
      const std::string lost = ConfirmedDriveLost(asked);
      if (lost.empty()) continue;
      confirmation_->response(kEraseCancelled);
      ShowStatus(lost, Tone::Bad);
      break;
    }
  }
  const std::string problem = services_.monitor->Problem();
  Drives.Show(services_.monitor->Drives(), problem.empty() ? std::string(media::kNoDriveText) : problem);
  UpdateButtons();
}

void WriteDriveWindow::UpdateButtons() {
  const bool image_ok = info_ && (info_->kind == media::ImageKind::Raw || info_->kind == media::ImageKind::Compressed ||
                                  OffersWindowsStick());
  WriteButton.set_sensitive(!writing_ && image_ok && !Drives.Targets().empty() && !confirmation_);
  WriteButton.set_visible(!writing_);
  CancelButton.set_visible(writing_);
  CancelButton.set_sensitive(writing_ && !cancelling_);
  CloseButton.set_visible(!writing_);
  // While it writes, the list shows plainly which drive is written, but
  // takes no clicks or keys.
  Drives.List.set_can_target(!writing_);
  Drives.List.set_can_focus(!writing_);
}

void WriteDriveWindow::WriteClicked() {
  if (writing_ || confirmation_ || !WriteButton.get_sensitive()) return;
  const std::vector<media::Drive> drives = Drives.Targets();
  if (drives.empty() || !info_) return;
  if (drives.size() > media::WriteService::kMostDrives) {
    ShowStatus("At most " + std::to_string(media::WriteService::kMostDrives) + " drives can be written at once.",
               Tone::Bad);
    return;
  }
  if (drives.size() > 1 && !services_.make_access) {
    ShowStatus("Several drives cannot be written at once here: check one.", Tone::Bad);
    return;
  }
  // Refused before anything is opened, and before the user is asked to
  // erase a drive the image cannot go to.
  if (OffersWindowsStick() && drives.size() > 1) {
    ShowStatus("A Windows installer stick is made on one drive at a time: check one.", Tone::Bad);
    return;
  }
  // (A Windows stick's files are measured by its job.)
  for (const media::Drive& drive : drives) {
    if (const std::string too_small = OffersWindowsStick() ? std::string() : media::TooSmallText(*info_, drive.size);
        !too_small.empty()) {
      ShowStatus(drives.size() > 1 ? media::DriveName(drive) + ": " + too_small : too_small, Tone::Bad);
      return;
    }
  }
  core::Question question;
  question.title = kEraseTitle;
  question.message = media::EraseQuestion(drives) + "\n\n" +
                     (drives.size() > 1 ? std::string("Everything on these drives will be lost.") : media::kEraseBody);
  question.buttons = {{kEraseCancelled, media::kEraseCancel}, {kEraseConfirmed, media::kEraseConfirm}};
  // Enter alone must not erase a drive.
  question.default_result = kEraseCancelled;
  question.icon_name = "dialog-warning";
  auto& dialog = questions_.Keep(std::make_unique<toolkit::QuestionDialog>(question));
  dialog.set_name("EraseQuestion");
  dialog.set_transient_for(*this);
  dialog.OnAnswer([this, raw = &dialog, drives](int answer) {
    confirmation_ = nullptr;
    questions_.Release(raw);
    on_erase_answered(answer, drives);
  });
  confirmation_ = &dialog;
  asked_drives_ = drives;
  UpdateButtons();
  dialog.present();
}

void WriteDriveWindow::on_erase_answered(int answer, const std::vector<media::Drive>& drives) {
  UpdateButtons();
  if (answer != kEraseConfirmed) {
    WriteButton.grab_focus();
    return;
  }
  // A drive may have been pulled out, or another medium put in, while the
  // question was open: nothing is written then, not even to the others.
  // The job is given the drive as confirmed and brings its mounted
  // filesystems up to date itself.
  for (const media::Drive& drive : drives) {
    if (const std::string lost = ConfirmedDriveLost(drive); !lost.empty()) {
      ShowStatus(lost, Tone::Bad);
      return;
    }
  }
  if (drives.size() == 1) return StartWrite(drives[0]);
  StartGroup(drives);
}

std::string WriteDriveWindow::ConfirmedDriveLost(const media::Drive& confirmed) const {
  const std::optional<media::Drive> now =
      services_.monitor ? services_.monitor->Find(confirmed.object_path) : std::nullopt;
  // A drive whose objects go one by one is being pulled out.
  if (!now || !now->media_available || now->block_object_path.empty()) return media::kRemovedText;
  if (!media::SameMedium(confirmed, *now)) return media::kDriveChangedText;
  return {};
}

void WriteDriveWindow::StartWrite(const media::Drive& drive) {
  if (OffersWindowsStick()) return StartWindowsStick(drive);
  if (!services_.access || !services_.monitor) return;
  Group.set_visible(false);
  job_progress_.disconnect();
  job_end_.disconnect();
  job_ = writes_->Prepare(media::WriteSource(image_.path, image_.verified_sha256), drive, services_.access,
                          services_.monitor, services_.write_options);
  job_progress_ = job_->signal_progress().connect(sigc::mem_fun(*this, &WriteDriveWindow::on_progress));
  job_end_ = job_->signal_end().connect(sigc::mem_fun(*this, &WriteDriveWindow::on_end));
  writing_ = true;
  cancelling_ = false;
  last_end_.reset();
  Status.set_visible(false);
  Progress.set_visible(true);
  Steps.SetSteps(job_->Steps());
  Steps.set_visible(true);
  Progress.Bar.set_fraction(0);
  Progress.ShowPhaseOnly(media::PhaseText(media::WritePhase::Checking));
  if (services_.inhibit) release_inhibit_ = services_.inhibit(*this, kInhibitReason);
  UpdateButtons();
  CancelButton.grab_focus();
  writes_->Start(job_);
}

void WriteDriveWindow::CancelClicked() {
  if (!writing_ || cancelling_) return;
  if (!group_jobs_.empty()) return StopGroup();
  if (!job_ && !stick_job_) return;
  cancelling_ = true;
  Progress.ShowPhaseOnly(kCancellingText);
  UpdateButtons();
  if (stick_job_ && stick_job_->Running()) return stick_job_->Cancel();
  job_->Cancel();
}

void WriteDriveWindow::StartGroup(const std::vector<media::Drive>& drives) {
  if (!services_.monitor || !services_.make_access) return;
  for (auto& connection : group_connections_) connection.disconnect();
  group_connections_.clear();
  job_.reset();
  group_jobs_ = writes_->PrepareGroup(media::WriteSource(image_.path, image_.verified_sha256), drives,
                                      services_.make_access, services_.monitor, services_.write_options);
  group_ends_.assign(group_jobs_.size(), std::nullopt);
  Group.Clear();
  for (std::size_t index = 0; index < group_jobs_.size(); ++index) {
    const std::shared_ptr<media::WriteJob>& job = group_jobs_[index];
    Group.Add(drives[index], [job] { job->Cancel(); });
    group_connections_.push_back(job->signal_progress().connect(
        [this, index](const media::WriteProgress& progress) { Group.ShowProgress(index, progress); }));
    group_connections_.push_back(
        job->signal_end().connect([this, index](const media::WriteEnd& end) { on_group_end(index, end); }));
  }
  writing_ = true;
  cancelling_ = false;
  last_end_.reset();
  Status.set_visible(false);
  Progress.set_visible(false);
  Steps.set_visible(false);
  Group.set_visible(true);
  if (services_.inhibit) release_inhibit_ = services_.inhibit(*this, kInhibitReason);
  UpdateButtons();
  CancelButton.grab_focus();
  // A job copied first: one that ends at once changes nothing here.
  for (const std::shared_ptr<media::WriteJob>& job : std::vector(group_jobs_)) writes_->Start(job);
}

void WriteDriveWindow::StopGroup() {
  cancelling_ = true;
  UpdateButtons();
  for (const std::shared_ptr<media::WriteJob>& job : std::vector(group_jobs_)) job->Cancel();
}

void WriteDriveWindow::on_group_end(std::size_t index, const media::WriteEnd& end) {
  group_ends_[index] = end;
  Group.ShowEnd(index, end);
  if (!std::all_of(group_ends_.begin(), group_ends_.end(), [](const auto& one) { return one.has_value(); })) return;
  // Every drive has ended: the window says how each did, and counts as
  // written only when every one was.
  media::WriteEnd all;
  all.outcome = media::WriteOutcome::Written;
  std::size_t written = 0;
  for (std::size_t one = 0; one < group_ends_.size(); ++one) {
    const media::WriteEnd& drive_end = *group_ends_[one];
    if (drive_end.outcome == media::WriteOutcome::Written) ++written;
    if (drive_end.outcome == media::WriteOutcome::Failed) all.outcome = media::WriteOutcome::Failed;
    if (drive_end.outcome == media::WriteOutcome::Cancelled && all.outcome == media::WriteOutcome::Written)
      all.outcome = media::WriteOutcome::Cancelled;
    all.bytes_written = std::max(all.bytes_written, drive_end.bytes_written);
  }
  all.message = std::to_string(written) + " of " + std::to_string(group_ends_.size()) + " drives written and verified.";
  for (auto& connection : group_connections_) connection.disconnect();
  group_connections_.clear();
  // Outside the last job's signal, which the job is still emitting.
  group_jobs_.clear();
  on_end(all);
}

void WriteDriveWindow::AskToStop(std::function<void()> after_stop) {
  if (!writing_) {
    if (after_stop) after_stop();
    return;
  }
  present();
  if (stop_question_) {
    stop_question_->present();
    return;
  }
  auto& dialog = questions_.Keep(std::make_unique<toolkit::QuestionDialog>(StopWriteQuestion()));
  dialog.set_name("StopWriteQuestion");
  dialog.set_transient_for(*this);
  dialog.OnAnswer([this, raw = &dialog, after_stop = std::move(after_stop)](int answer) {
    stop_question_ = nullptr;
    questions_.Release(raw);
    if (answer == kStopWriting) StopThen(after_stop);
  });
  stop_question_ = &dialog;
  dialog.present();
}

void WriteDriveWindow::StopThen(std::function<void()> after) {
  if (!writing_) {
    if (after) after();
    return;
  }
  // A question that is still open has been answered by this.
  if (stop_question_) stop_question_->response(kKeepWriting);
  if (after) after_end_ = std::move(after);
  CancelClicked();
}

void WriteDriveWindow::on_progress(const media::WriteProgress& progress) {
  Steps.ShowRunning(progress.phase);
  if (cancelling_) return;
  Progress.Show(progress);
}

void WriteDriveWindow::on_end(const media::WriteEnd& end) {
  writing_ = false;
  cancelling_ = false;
  last_end_ = end;
  if (release_inhibit_) std::exchange(release_inhibit_, nullptr)();
  Progress.set_visible(false);
  Steps.ShowEnd(end.stopped_in);
  ShowStatus(end.message, end.outcome == media::WriteOutcome::Written ? Tone::Good : Tone::Bad);
  if (services_.write_ended) services_.write_ended(end);
  UpdateButtons();
  CloseButton.grab_focus();
  if (stop_question_) stop_question_->response(kKeepWriting);
  // Outside the job's signal: what runs may close the windows.
  if (auto after = std::exchange(after_end_, nullptr)) {
    Glib::signal_idle().connect_once(guard_.Guarded([after = std::move(after)] { after(); }));
  }
}

bool WriteDriveWindow::on_close_requested() {
  // Closing the window while it writes asks first; a stopped write leaves
  // the window to say what it left on the drive.
  if (writing_) {
    AskToStop(nullptr);
    return true;
  }
  return false;
}

void WriteDriveWindow::ShowStatus(const std::string& text, Tone tone) {
  Status.set_text(text);
  Status.set_visible(!text.empty());
  Status.remove_css_class(kGoodClass);
  Status.remove_css_class(kBadClass);
  if (tone == Tone::Good) Status.add_css_class(kGoodClass);
  if (tone == Tone::Bad) Status.add_css_class(kBadClass);
  // The button that has the focus afterwards reads the outcome too, so a
  // screen reader says it without the user looking for it.
  toolkit::SetAccessibleDescription(CloseButton, text);
}

}  // namespace korvela::ui
