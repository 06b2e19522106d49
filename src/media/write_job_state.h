#pragma once

// What a write job holds while it runs: for media/ alone (the job's own
// file and the files of its kinds of steps).

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <glibmm/main.h>

#include "core/gui_poster.h"
#include "core/rate_meter.h"
#include "core/receiver_guard.h"
#include "core/unique_fd.h"
#include "media/drive_access.h"
#include "media/drive_monitor.h"
#include "media/file_digest.h"
#include "media/image_check.h"
#include "media/media_texts.h"
#include "media/step_runner.h"
#include "media/write_job.h"
#include "media/write_worker.h"

namespace korvela::media {

struct WriteJob::State : std::enable_shared_from_this<State> {
  State(WriteSource image_source, Drive target, DriveAccess& drive_access, DriveMonitor& drive_monitor,
        WriteOptions write_options, core::GuiPoster gui_poster);

  // What every job does, whatever its steps (write_job.cpp).
  void Start();
  void OnDrivesChanged();
  void SetPhase(WritePhase next);
  void EmitProgress();
  void Finish(WriteOutcome outcome, WriteFailure failure, const std::string& message);
  void Cancel() { runner.Cancel(); }

  // The steps of the raw write, the image copied byte for byte
  // (raw_write_steps.cpp).
  std::vector<JobStep> RawWriteSteps();
  void CheckImage();
  void OnChecked(CheckedImage checked);
  void Unmount();
  void UnmountNext(std::size_t index);
  void OnUnmounted(std::size_t index, AccessResult result);
  void Open();
  void OnOpened(OpenResult opened);
  void StartWorker(std::unique_ptr<ImageReader> reader, DeviceGeometry geometry);
  void OnWorkerDone(const WorkerResult& result);
  void Conclude(WriteOutcome outcome, WriteFailure failure, std::string message);
  void Close();
  void Eject(bool power_off);
  void Written(const std::string& message) { runner.End(WriteOutcome::Written, WriteFailure::None, message); }
  // Stops the worker between blocks; a drive of a group also leaves it, so
  // that a worker waiting for the slowest drive wakes.
  void StopWorker();

  WriteSource image;
  // The drive as the user confirmed it; its mounted filesystems are
  // brought up to date before they are unmounted.
  Drive drive;
  DriveAccess& access;
  DriveMonitor& monitor;
  WriteOptions options;
  // Hands the worker's news to the GUI thread.
  core::GuiPoster poster;
  // The GUI thread's context, for the ticks and the grace after an error.
  Glib::RefPtr<Glib::MainContext> context;
  sigc::signal<void(const WriteProgress&)> progress;
  sigc::signal<void(const WriteEnd&)> end;

  bool drive_gone = false;
  // Why the drive counts as gone: pulled out, or another medium in it.
  WriteFailure lost_failure = WriteFailure::Removed;
  std::string lost_text = kRemovedText;
  bool open_retried = false;
  // Stopped by leaving its group: what its reader then says is no failure.
  bool left_group = false;
  // A failure once the drive was open, told once the drive is closed.
  struct Conclusion {
    WriteOutcome outcome;
    WriteFailure failure;
    std::string message;
    // The step the failure came in, before the close.
    WritePhase step;
  };
  std::optional<Conclusion> concluding;
  ImageInfo info;
  // The image file, open from the check to the last byte read.
  core::UniqueFd image_fd;
  std::shared_ptr<FileDigest> file_digest;
  core::UniqueFd fd;
  std::shared_ptr<WorkerCounters> counters;
  std::jthread worker;
  sigc::connection monitor_connection;
  sigc::connection ticks;
  // The drive's bytes, and the image file's (the progress of an image of
  // unknown unpacked size).
  core::RateMeter speed;
  core::RateMeter file_speed;
  // Which step runs, and whether the job was cancelled or has ended.
  StepRunner runner;

  // What the worker posts is dropped once the job has gone. Last, so that it
  // goes first.
  core::ReceiverGuard guard;
};

}  // namespace korvela::media
