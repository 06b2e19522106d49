// The raw write: the image, unpacked on the fly, copied to the drive byte
// for byte. Its steps are check, unmount, open, write, finish, verify,
// close and eject; the runner moves between them, these functions do each
// one's work.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "media/image_reader.h"
#include "media/media_texts.h"
#include "media/packed_input.h"
#include "media/shared_image_read.h"
#include "media/write_errors.h"
#include "media/write_job_state.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace {

bool LooksBusy(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("busy") != std::string::npos;
}

}  // namespace

std::vector<JobStep> WriteJob::State::RawWriteSteps() {
  const auto cancel_call = [this] { access.Cancel(); };
  const auto stop_worker = [this] { StopWorker(); };
  const auto end_lost = [this] { runner.End(WriteOutcome::Failed, lost_failure, lost_text); };
  const auto not_ejected = [this] { Written(kWrittenNotEjectedText); };
  std::vector<JobStep> steps;
  steps.push_back({.kind = WritePhase::Checking,
                   .start = [this] { CheckImage(); },
                   .cancelled_text = kCancelledBeforeText,
                   .drive_lost = end_lost});
  steps.push_back({.kind = WritePhase::Unmounting,
                   .start = [this] { Unmount(); },
                   .cancel = cancel_call,
                   .cancelled_text = kCancelledBeforeText,
                   .drive_lost = cancel_call});
  steps.push_back({.kind = WritePhase::Opening,
                   .start = [this] { Open(); },
                   .cancel = cancel_call,
                   .cancelled_text = kCancelledBeforeText,
                   .drive_lost = cancel_call});
  // The worker writes, syncs and reads back: the three steps are its own,
  // and it tells the runner as it moves on.
  for (const WritePhase kind : {WritePhase::Writing, WritePhase::Finishing, WritePhase::Verifying}) {
    steps.push_back({.kind = kind,
                     .cancel = stop_worker,
                     .cancelled_text = kCancelledIncompleteText,
                     .drive_lost = stop_worker,
                     .announces_itself = true});
  }
  // Once written and verified the drive may go: that is what it is for.
  steps.push_back({.kind = WritePhase::Closing,
                   .start = [this] { Close(); },
                   .cancel = cancel_call,
                   .when_cancelled =
                       [this] {
                         // A failure is told after the close whatever else came.
                         if (concluding) return Close();
                         Written(kWrittenNotEjectedText);
                       }});
  steps.push_back({.kind = WritePhase::Ejecting,
                   .start = [this] { Eject(drive.can_power_off); },
                   .cancel = cancel_call,
                   .when_cancelled = not_ejected});
  return steps;
}

void WriteJob::State::StopWorker() {
  if (!worker.joinable()) return;
  worker.request_stop();
  if (options.shared_read) {
    left_group = true;
    options.shared_read->Leave(options.shared_index);
  }
}

void WriteJob::State::CheckImage() {
  OpenAndCheckImageAsync(image.path, runner.Resume([this](CheckedImage checked) { OnChecked(std::move(checked)); }));
}

void WriteJob::State::OnChecked(CheckedImage checked) {
  info = std::move(checked.info);
  image_fd = std::move(checked.fd);
  if (info.kind == ImageKind::Unusable)
    return runner.End(WriteOutcome::Failed, WriteFailure::ImageUnusable, info.error);
  if (info.kind == ImageKind::WindowsInstaller) {
    return runner.End(WriteOutcome::Failed, WriteFailure::WindowsImage, kWindowsImageText);
  }
  if (const std::string too_small = TooSmallText(info, drive.size); !too_small.empty()) {
    return runner.End(WriteOutcome::Failed, WriteFailure::TooSmall, too_small);
  }
  runner.Next();
}

// Every mounted filesystem of the drive, as the monitor sees it now.
void WriteJob::State::Unmount() {
  const std::optional<Drive> current = monitor.Find(drive.object_path);
  if (!current) return runner.End(WriteOutcome::Failed, WriteFailure::Removed, kRemovedText);
  if (!SameMedium(drive, *current))
    return runner.End(WriteOutcome::Failed, WriteFailure::DriveChanged, kDriveChangedText);
  drive.mounted_filesystems = current->mounted_filesystems;
  if (drive.block_object_path.empty()) {
    return runner.End(WriteOutcome::Failed, WriteFailure::Other, "The drive has no device that could be written to.");
  }
  UnmountNext(0);
}

void WriteJob::State::UnmountNext(std::size_t index) {
  if (runner.CancelRequested()) return runner.End(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
  if (index == drive.mounted_filesystems.size()) return runner.Next();
  access.Unmount(drive.mounted_filesystems[index],
                 runner.Resume([this, index](AccessResult result) { OnUnmounted(index, std::move(result)); }));
}

void WriteJob::State::OnUnmounted(std::size_t index, AccessResult result) {
  if (drive_gone) return runner.End(WriteOutcome::Failed, lost_failure, lost_text);
  if (runner.CancelRequested()) return runner.End(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
  switch (result.failure) {
    case AccessFailure::None:
    case AccessFailure::NotMounted:
    case AccessFailure::Gone:  // the partition went: nothing left to unmount
      return UnmountNext(index + 1);
    case AccessFailure::NotAuthorized:
      return runner.End(WriteOutcome::Failed, WriteFailure::NotAuthorized, kNotAuthorizedText);
    case AccessFailure::NoAgent:
      return runner.End(WriteOutcome::Failed, WriteFailure::NoAgent, kNoAgentText);
    case AccessFailure::Cancelled:
      return runner.End(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
    case AccessFailure::Other:
      break;
  }
  runner.End(WriteOutcome::Failed, WriteFailure::UnmountFailed,
             "A filesystem on the drive could not be unmounted (" + result.message +
                 "). Close the files that are open on it and try again.");
}

void WriteJob::State::Open() {
  access.OpenDevice(drive.block_object_path, options.open_flags,
                    runner.Resume([this](OpenResult result) { OnOpened(std::move(result)); }));
}

void WriteJob::State::OnOpened(OpenResult opened) {
  if (drive_gone) return runner.End(WriteOutcome::Failed, lost_failure, lost_text);
  if (runner.CancelRequested()) return runner.End(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
  const AccessResult& result = opened.result;
  switch (result.failure) {
    case AccessFailure::None:
      break;
    case AccessFailure::NotAuthorized:
      return runner.End(WriteOutcome::Failed, WriteFailure::NotAuthorized, kNotAuthorizedText);
    case AccessFailure::NoAgent:
      return runner.End(WriteOutcome::Failed, WriteFailure::NoAgent, kNoAgentText);
    case AccessFailure::Gone:
      return runner.End(WriteOutcome::Failed, WriteFailure::Removed, kRemovedText);
    case AccessFailure::Cancelled:
      return runner.End(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
    case AccessFailure::NotMounted:
    case AccessFailure::Other:
      // The automounter can take a partition back between the unmount and
      // the exclusive open: unmount once more and try again, once.
      if (!open_retried && LooksBusy(result.message)) {
        open_retried = true;
        return runner.Go(WritePhase::Unmounting);
      }
      return runner.End(WriteOutcome::Failed, WriteFailure::Other, OpenFailureText(result));
  }
  fd = std::move(opened.fd);
  // The service opens by object; a medium swapped in since the question
  // has another device number than the one confirmed.
  struct stat opened_status {};
  if (::fstat(fd.Get(), &opened_status) != 0 ||
      static_cast<std::uint64_t>(opened_status.st_rdev) != drive.device_number) {
    return runner.End(WriteOutcome::Failed, WriteFailure::DriveChanged, kNotChosenDeviceText);
  }
  std::string error;
  const std::optional<DeviceGeometry> geometry = GeometryOf(fd.Get(), &error);
  if (!geometry) return runner.End(WriteOutcome::Failed, WriteFailure::Other, error);
  if (const std::string too_small = TooSmallText(info, geometry->size); !too_small.empty()) {
    return runner.End(WriteOutcome::Failed, WriteFailure::TooSmall, too_small);
  }
  if (options.shared_read) {
    // One read for every drive of the group: the first to get here opens it.
    std::unique_ptr<ImageReader> reader = options.shared_read->Join(
        options.shared_index, image_fd.Get(), info, options.reader, !image.verified_sha256.empty(), &error);
    if (!reader) return runner.End(WriteOutcome::Failed, WriteFailure::ImageUnusable, error);
    return StartWorker(std::move(reader), *geometry);
  }
  core::UniqueFd reader_fd(::fcntl(image_fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!reader_fd) return runner.End(WriteOutcome::Failed, WriteFailure::ImageUnusable, ReadErrorText(errno));
  ReaderOptions reader_options = options.reader;
  if (!image.verified_sha256.empty() && info.compression != Compression::None) {
    file_digest = std::make_shared<FileDigest>(image_fd.Get());
    reader_options.file_digest = file_digest.get();
  }
  std::unique_ptr<ImageReader> reader = OpenImageReader(std::move(reader_fd), info, &error, reader_options);
  if (!reader) return runner.End(WriteOutcome::Failed, WriteFailure::ImageUnusable, error);
  StartWorker(std::move(reader), *geometry);
}

void WriteJob::State::StartWorker(std::unique_ptr<ImageReader> reader, DeviceGeometry geometry) {
  counters = std::make_shared<WorkerCounters>();
  WorkerSettings settings;
  settings.fd = fd.Get();
  settings.geometry = geometry;
  settings.block_size = options.block_size;
  settings.before_verify = options.before_verify;
  settings.after_block = options.after_block;
  if (!image.verified_sha256.empty()) {
    // A raw image is what was written; a packed one is its file, hashed as
    // it was unpacked. The digest holds the descriptor the job keeps.
    // The packed file's digest: this job's own, or the group's, taken once.
    std::function<std::optional<std::string>()> packed_digest;
    if (file_digest) {
      packed_digest = [digest = file_digest, file_size = info.file_size] { return digest->Finish(file_size); };
    } else if (options.shared_read && info.compression != Compression::None) {
      packed_digest = [group = options.shared_read, file_size = info.file_size] {
        return group->FinishFileDigest(file_size);
      };
    }
    settings.image_unchanged = [expected = verify::LowerHex(image.verified_sha256),
                                packed_digest](const std::string& written) {
      if (!packed_digest) return written == expected;
      const std::optional<std::string> packed = packed_digest();
      return packed && *packed == expected;
    };
    if (packed_digest) {
      settings.file_changed = [expected = verify::LowerHex(image.verified_sha256), packed_digest] {
        const std::optional<std::string> packed = packed_digest();
        return !packed || *packed != expected;
      };
    }
  }
  // A step change is shown at once, not at the next tick: "Finishing..."
  // must appear even when the sync is quick.
  settings.on_phase = [poster = poster, watch = guard.Watch(), self = this](WritePhase next) {
    poster([watch, self, next] {
      if (watch.Alive() && self->worker.joinable()) self->runner.Enter(next);
    });
  };
  ticks = context->signal_timeout().connect(
      [watch = guard.Watch(), self = this] {
        if (watch.Alive()) self->EmitProgress();
        return true;
      },
      static_cast<unsigned>(options.progress_interval.count()));
  worker = std::jthread([reader = std::move(reader), settings, counters = counters, poster = poster,
                         watch = guard.Watch(), self = this](std::stop_token stop) mutable {
    // Below the GUI thread, so that unpacking on every core leaves the
    // window responsive; the pipeline's and the xz decoder's threads
    // inherit it.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
    const WorkerResult result = WriteAndVerify(*reader, settings, *counters, stop);
    reader.reset();
    poster([watch, self, result] {
      if (watch.Alive()) self->OnWorkerDone(result);
    });
  });
  // Told once the worker runs, so that a listener that cancels stops it.
  runner.Enter(WritePhase::Writing);
}

void WriteJob::State::OnWorkerDone(const WorkerResult& result) {
  if (worker.joinable()) worker.join();
  ticks.disconnect();
  if (!runner.Live()) return;
  if (result.failure == WriteFailure::None && !result.cancelled) {
    fd.Reset();
    return runner.Go(WritePhase::Closing);
  }
  if (drive_gone) return Conclude(WriteOutcome::Failed, lost_failure, lost_text);
  if (result.cancelled || (left_group && result.failure == WriteFailure::ImageDamaged)) {
    // Once the write and its sync are done, the drive holds the whole image.
    return Conclude(WriteOutcome::Cancelled, WriteFailure::None,
                    result.phase == WritePhase::Writing ? kCancelledIncompleteText : kCancelledVerifyText);
  }
  if (result.suggests_removal) {
    // A pulled drive fails its writes before its object goes: give the
    // service a moment to tell.
    context->signal_timeout().connect_once(runner.Resume([this, result] {
      if (!monitor.Find(drive.object_path)) drive_gone = true;
      if (drive_gone) return Conclude(WriteOutcome::Failed, lost_failure, lost_text);
      Conclude(WriteOutcome::Failed, result.failure, FailureText(result.failure, result.detail));
    }),
                                           static_cast<unsigned>(options.removal_grace.count()));
    return;
  }
  Conclude(WriteOutcome::Failed, result.failure, FailureText(result.failure, result.detail));
}

// After a failure once the drive was open: close it and let the system read
// what is on it now, then tell.
void WriteJob::State::Conclude(WriteOutcome outcome, WriteFailure failure, std::string message) {
  fd.Reset();
  if (drive_gone) return runner.End(outcome, failure, message);
  concluding = Conclusion{outcome, failure, std::move(message), runner.Current()};
  runner.Go(WritePhase::Closing);
}

// The descriptor is closed and the system reads the drive again: after a
// write, before the eject; after a failure, before it is told.
void WriteJob::State::Close() {
  fd.Reset();
  access.Rescan(drive.block_object_path, runner.Resume([this](AccessResult) {
    if (concluding) return runner.End(concluding->outcome, concluding->failure, concluding->message);
    runner.Next();
  }));
}

void WriteJob::State::Eject(bool power_off) {
  if (runner.CancelRequested()) return Written(kWrittenNotEjectedText);
  auto done = runner.Resume([this, power_off](AccessResult result) {
    // Gone: the drive is off or out already.
    if (result.ok() || result.failure == AccessFailure::Gone) return Written(kWrittenText);
    if (result.failure == AccessFailure::Cancelled) return Written(kWrittenNotEjectedText);
    if (power_off) return Eject(false);
    Written("Written and verified. The drive could not be ejected (" + result.message +
            "): eject it before you remove it.");
  });
  if (power_off) {
    access.PowerOff(drive.object_path, done);
  } else {
    access.Eject(drive.object_path, done);
  }
}

}  // namespace korvela::media
