#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include "core/receiver_guard.h"
#include "media/image_check.h"
#include "media/write_job.h"
#include "toolkit/dialog_keeper.h"
#include "toolkit/question_dialog.h"
#include "ui/drive_group_view.h"
#include "ui/drive_list.h"
#include "ui/drive_services.h"
#include "ui/image_to_write.h"
#include "media/windows_stick_job.h"
#include "ui/job_steps_view.h"
#include "ui/write_progress_view.h"

namespace korvela::ui {

inline constexpr const char* kWriteDriveTitle = "Write to USB drive";
inline constexpr const char* kCheckingImageText = "Reading the image...";
inline constexpr const char* kCancellingText = "Cancelling...";
inline constexpr const char* kEraseTitle = "Erase the drive?";
// The answers of the question before erasing.
inline constexpr int kEraseCancelled = 0;
inline constexpr int kEraseConfirmed = 1;

// "Write to USB drive": the image and its verdict, the drives it may go to,
// "Write" with the question before erasing, the write's progress with Cancel
// in every phase, and how it ended, in plain words. One image per window;
// the drives come and go in the list as they are plugged in and pulled out.
class WriteDriveWindow : public Gtk::Window {
 public:
  // `download_folder` is never offered as a target, nor the image's own
  // drive, nor the services' protected paths.
  WriteDriveWindow(Gtk::Window* parent, ImageToWrite image, const DriveServices& services,
                   const std::filesystem::path& download_folder);
  ~WriteDriveWindow() override;

  const ImageToWrite& Image() const { return image_; }
  // What the check of the image found, once it has ended.
  const std::optional<media::ImageInfo>& ImageInfo() const { return info_; }
  // A write is under way (from the "Erase and write" answer to its end).
  bool Writing() const { return writing_; }
  // How the last write ended, once it has.
  const std::optional<media::WriteEnd>& LastEnd() const { return last_end_; }

  // The user's actions, as the buttons call them.
  void WriteClicked();
  void CancelClicked();
  // The question before erasing while it is asked, else null.
  toolkit::QuestionDialog* Confirmation() const { return confirmation_; }
  // While a drive is written: asks whether to stop and leave it incomplete
  // (the default keeps writing); stopped, `after_stop` runs once the write
  // has ended. Not writing: `after_stop` runs at once.
  void AskToStop(std::function<void()> after_stop);
  // Stops the write without asking (the session ends the program) and runs
  // `after` once it has ended, or at once when nothing is written.
  void StopThen(std::function<void()> after);
  // The question of AskToStop while it is asked, else null.
  toolkit::QuestionDialog* StopQuestion() const { return stop_question_; }

  // The image's name and what it is ("4.7 GB", "xz, 4.7 GB unpacked").
  Gtk::Label ImageName;
  Gtk::Label ImageDetails;
  // The checksum and signature verdicts the image came with.
  Gtk::Label Verdict;
  // "Drive:"; Alt+D moves to the list.
  Gtk::Label DrivesCaption{"_Drive:", true};
  DriveList Drives;
  WriteProgressView Progress;
  // The write's steps, whatever the job has, and how far it came.
  JobStepsView Steps;
  // While several drives are written at once: a row for each.
  DriveGroupView Group;
  // Refusals and how the write ended.
  Gtk::Label Status;
  Gtk::Button WriteButton{"Write"};
  // Stops the write, in every phase; shown only while one runs.
  Gtk::Button CancelButton{"Cancel"};
  Gtk::Button CloseButton{"Close"};

 private:
  enum class Tone { Plain, Good, Bad };
  void on_image_checked(media::ImageInfo info);
  void on_drives_changed();
  void on_erase_answered(int answer, const std::vector<media::Drive>& drives);
  // Why the confirmed drive may no longer be written: removed, or another
  // medium in it. Empty while it is the one confirmed.
  std::string ConfirmedDriveLost(const media::Drive& confirmed) const;
  void StartWrite(const media::Drive& drive);
  // A Windows disc becomes an installer stick when the program can make one.
  bool OffersWindowsStick() const;
  void StartWindowsStick(const media::Drive& drive);
  void ReadWindowsStickHelp();
  void on_progress(const media::WriteProgress& progress);
  void on_end(const media::WriteEnd& end);
  // Several drives at once, each its own job, from one read of the image.
  void StartGroup(const std::vector<media::Drive>& drives);
  void on_group_end(std::size_t index, const media::WriteEnd& end);
  void StopGroup();
  bool on_close_requested();
  void ShowStatus(const std::string& text, Tone tone);
  void UpdateButtons();

  ImageToWrite image_;
  DriveServices services_;
  std::optional<media::ImageInfo> info_;
  std::optional<media::WriteEnd> last_end_;
  bool writing_ = false;
  bool cancelling_ = false;
  std::function<void()> release_inhibit_;
  // Where the window's writes live when the program gave no service.
  std::unique_ptr<media::WriteService> own_writes_;
  media::WriteService* writes_ = nullptr;
  // The job this window shows; the service keeps it running after the
  // window has gone.
  std::shared_ptr<media::WriteJob> job_;
  // A Windows installer stick made from a Windows disc, held by the window
  // (closing the window while it runs asks first, as for every write).
  std::unique_ptr<media::WindowsStickJob> stick_job_;
  std::filesystem::path inflight_folder_;
  sigc::connection job_progress_;
  sigc::connection job_end_;
  std::vector<std::shared_ptr<media::WriteJob>> group_jobs_;
  std::vector<std::optional<media::WriteEnd>> group_ends_;
  std::vector<sigc::connection> group_connections_;
  toolkit::DialogKeeper questions_;
  toolkit::QuestionDialog* confirmation_ = nullptr;
  std::vector<media::Drive> asked_drives_;
  toolkit::QuestionDialog* stop_question_ = nullptr;
  // What runs once a stopped write has ended.
  std::function<void()> after_end_;
  sigc::connection drives_changed_;
  // Answers of the image check that arrive after the window went are dropped.
  core::ReceiverGuard guard_;

  Gtk::Box layout_{Gtk::Orientation::VERTICAL, 10};
  Gtk::Box buttons_{Gtk::Orientation::HORIZONTAL, 8};
};

// What the window says about the image: its size, and its packing.
std::string ImageDetailsText(const media::ImageInfo& info);

}  // namespace korvela::ui
