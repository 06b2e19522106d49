// The write window's part in making a Windows installer stick: the offer's
// help for the disc, and the stick job the window runs and shows.

#include <thread>

#include "media/udf_disc.h"
#include "media/windows_stick_texts.h"
#include "toolkit/gui_thread.h"
#include "ui/write_drive_window.h"

namespace korvela::ui {
namespace {

// The same reason the raw write gives the session.
constexpr const char* kStickInhibitReason = "Writing an image to a USB drive";

}  // namespace

void WriteDriveWindow::ReadWindowsStickHelp() {
  // The disc's tree is read off the GUI thread; the help grows by the
  // Secure Boot sentence when the disc has its own UEFI loader.
  auto done = guard_.Guarded([this](std::string help) {
    if (!writing_ && !last_end_) ShowStatus(help, Tone::Plain);
  });
  std::thread([path = image_.path, post = toolkit::GuiThreadPoster(), done]() mutable {
    std::string error;
    const auto disc = media::UdfDisc::Open(path, &error);
    std::string help = disc ? media::WindowsStickHelp(*disc) : std::string(media::kWindowsStickBody);
    post([done, help = std::move(help)]() mutable { done(std::move(help)); });
  }).detach();
}

bool WriteDriveWindow::OffersWindowsStick() const {
  return services_.stick && services_.access && info_ && info_->kind == media::ImageKind::WindowsInstaller;
}

void WriteDriveWindow::StartWindowsStick(const media::Drive& drive) {
  job_progress_.disconnect();
  job_end_.disconnect();
  media::WindowsStickOptions options;
  options.limits = services_.stick_limits;
  options.inflight_folder = inflight_folder_;
  stick_job_ = std::make_unique<media::WindowsStickJob>(image_.path, drive, *services_.access, *services_.stick,
                                                        std::move(options), toolkit::GuiThreadPoster());
  job_progress_ = stick_job_->signal_progress().connect(sigc::mem_fun(*this, &WriteDriveWindow::on_progress));
  job_end_ = stick_job_->signal_end().connect(sigc::mem_fun(*this, &WriteDriveWindow::on_end));
  writing_ = true;
  cancelling_ = false;
  last_end_.reset();
  Status.set_visible(false);
  Progress.set_visible(true);
  Steps.SetSteps(stick_job_->Steps());
  Steps.set_visible(true);
  Progress.Bar.set_fraction(0);
  Progress.ShowPhaseOnly(media::PhaseText(media::WritePhase::Checking));
  if (services_.inhibit) release_inhibit_ = services_.inhibit(*this, kStickInhibitReason);
  UpdateButtons();
  CancelButton.grab_focus();
  stick_job_->Start();
}

}  // namespace korvela::ui
