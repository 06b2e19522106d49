#include "media/write_job.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <glibmm/main.h>

#include "core/rate_meter.h"
#include "core/receiver_guard.h"
#include "core/unique_fd.h"
#include "media/drive_access.h"
#include "media/drive_monitor.h"
#include "media/file_digest.h"
#include "media/image_check.h"
#include "media/image_reader.h"
#include "media/media_texts.h"
#include "media/packed_input.h"
#include "media/write_errors.h"
#include "media/write_worker.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace {

using Clock = core::RateMeter::Clock;
// A speed taken over less than this is noise.
constexpr std::chrono::milliseconds kShortestSpan{500};

bool LooksBusy(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("busy") != std::string::npos;
}

}  // namespace

struct WriteJob::State : std::enable_shared_from_this<State> {
  State(WriteSource image_source, Drive target, DriveAccess& drive_access, DriveMonitor& drive_monitor,
        WriteOptions write_options, core::GuiPoster gui_poster)
      : image(std::move(image_source)),
        drive(std::move(target)),
        access(drive_access),
        monitor(drive_monitor),
        options(std::move(write_options)),
        poster(std::move(gui_poster)) {
    if (options.open_flags == 0) options.open_flags = O_EXCL | O_DIRECT | O_CLOEXEC;
  }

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

  WritePhase phase = WritePhase::Checking;
  bool started = false;
  bool ended = false;
  bool cancel_requested = false;
  bool drive_gone = false;
  // Why the drive counts as gone: pulled out, or another medium in it.
  WriteFailure lost_failure = WriteFailure::Removed;
  std::string lost_text = kRemovedText;
  bool open_retried = false;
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

  // What the worker posts is dropped once the job has gone. Last, so that it
  // goes first.
  core::ReceiverGuard guard;

  std::weak_ptr<State> Weak() { return weak_from_this(); }

  void Start() {
    started = true;
    context = Glib::MainContext::get_thread_default();
    if (!context) context = Glib::MainContext::get_default();
    if (!poster) {
      // Without the program's poster, the worker's news goes to the main
      // context of the thread that started the job.
      poster = [context = context](std::function<void()> task) {
        context->signal_idle().connect_once([task = std::move(task)] { task(); });
      };
    }
    monitor_connection = monitor.signal_changed().connect([weak = Weak()] {
      if (auto state = weak.lock()) state->OnDrivesChanged();
    });
    SetPhase(WritePhase::Checking);
    OpenAndCheckImageAsync(image.path, [weak = Weak()](CheckedImage checked) {
      if (auto state = weak.lock()) state->OnChecked(std::move(checked));
    });
  }

  void OnChecked(CheckedImage checked) {
    if (ended) return;
    info = std::move(checked.info);
    image_fd = std::move(checked.fd);
    if (info.kind == ImageKind::Unusable) return Finish(WriteOutcome::Failed, WriteFailure::ImageUnusable, info.error);
    if (info.kind == ImageKind::WindowsInstaller) {
      return Finish(WriteOutcome::Failed, WriteFailure::WindowsImage, kWindowsImageText);
    }
    if (const std::string too_small = TooSmallText(info, drive.size); !too_small.empty()) {
      return Finish(WriteOutcome::Failed, WriteFailure::TooSmall, too_small);
    }
    Unmount();
  }

  // Every mounted filesystem of the drive, as the monitor sees it now.
  void Unmount() {
    const std::optional<Drive> current = monitor.Find(drive.object_path);
    if (!current) return Finish(WriteOutcome::Failed, WriteFailure::Removed, kRemovedText);
    if (!SameMedium(drive, *current))
      return Finish(WriteOutcome::Failed, WriteFailure::DriveChanged, kDriveChangedText);
    drive.mounted_filesystems = current->mounted_filesystems;
    if (drive.block_object_path.empty()) {
      return Finish(WriteOutcome::Failed, WriteFailure::Other, "The drive has no device that could be written to.");
    }
    SetPhase(WritePhase::Unmounting);
    UnmountNext(0);
  }

  void UnmountNext(std::size_t index) {
    // A listener of the phase may have cancelled already.
    if (ended) return;
    if (cancel_requested) return Finish(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
    if (index == drive.mounted_filesystems.size()) return Open();
    access.Unmount(drive.mounted_filesystems[index], [weak = Weak(), index](AccessResult result) {
      if (auto state = weak.lock()) state->OnUnmounted(index, std::move(result));
    });
  }

  void OnUnmounted(std::size_t index, AccessResult result) {
    if (ended) return;
    if (drive_gone) return Finish(WriteOutcome::Failed, lost_failure, lost_text);
    if (cancel_requested) return Finish(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
    switch (result.failure) {
      case AccessFailure::None:
      case AccessFailure::NotMounted:
      case AccessFailure::Gone:  // the partition went: nothing left to unmount
        return UnmountNext(index + 1);
      case AccessFailure::NotAuthorized:
        return Finish(WriteOutcome::Failed, WriteFailure::NotAuthorized, kNotAuthorizedText);
      case AccessFailure::NoAgent:
        return Finish(WriteOutcome::Failed, WriteFailure::NoAgent, kNoAgentText);
      case AccessFailure::Cancelled:
        return Finish(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
      case AccessFailure::Other:
        break;
    }
    Finish(WriteOutcome::Failed, WriteFailure::UnmountFailed,
           "A filesystem on the drive could not be unmounted (" + result.message +
               "). Close the files that are open on it and try again.");
  }

  void Open() {
    SetPhase(WritePhase::Opening);
    if (ended) return;
    if (cancel_requested) return Finish(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
    access.OpenDevice(drive.block_object_path, options.open_flags, [weak = Weak()](OpenResult result) {
      if (auto state = weak.lock()) state->OnOpened(std::move(result));
    });
  }

  void OnOpened(OpenResult opened) {
    if (ended) return;
    if (drive_gone) return Finish(WriteOutcome::Failed, lost_failure, lost_text);
    if (cancel_requested) return Finish(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
    const AccessResult& result = opened.result;
    switch (result.failure) {
      case AccessFailure::None:
        break;
      case AccessFailure::NotAuthorized:
        return Finish(WriteOutcome::Failed, WriteFailure::NotAuthorized, kNotAuthorizedText);
      case AccessFailure::NoAgent:
        return Finish(WriteOutcome::Failed, WriteFailure::NoAgent, kNoAgentText);
      case AccessFailure::Gone:
        return Finish(WriteOutcome::Failed, WriteFailure::Removed, kRemovedText);
      case AccessFailure::Cancelled:
        return Finish(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
      case AccessFailure::NotMounted:
      case AccessFailure::Other:
        // The automounter can take a partition back between the unmount and
        // the exclusive open: unmount once more and try again, once.
        if (!open_retried && LooksBusy(result.message)) {
          open_retried = true;
          return Unmount();
        }
        return Finish(WriteOutcome::Failed, WriteFailure::Other, OpenFailureText(result));
    }
    fd = std::move(opened.fd);
    // The service opens by object; a medium swapped in since the question
    // has another device number than the one confirmed.
    struct stat opened_status {};
    if (::fstat(fd.Get(), &opened_status) != 0 ||
        static_cast<std::uint64_t>(opened_status.st_rdev) != drive.device_number) {
      return Finish(WriteOutcome::Failed, WriteFailure::DriveChanged, kNotChosenDeviceText);
    }
    std::string error;
    const std::optional<DeviceGeometry> geometry = GeometryOf(fd.Get(), &error);
    if (!geometry) return Finish(WriteOutcome::Failed, WriteFailure::Other, error);
    if (const std::string too_small = TooSmallText(info, geometry->size); !too_small.empty()) {
      return Finish(WriteOutcome::Failed, WriteFailure::TooSmall, too_small);
    }
    core::UniqueFd reader_fd(::fcntl(image_fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!reader_fd) return Finish(WriteOutcome::Failed, WriteFailure::ImageUnusable, ReadErrorText(errno));
    ReaderOptions reader_options = options.reader;
    if (!image.verified_sha256.empty() && info.compression != Compression::None) {
      file_digest = std::make_shared<FileDigest>(image_fd.Get());
      reader_options.file_digest = file_digest.get();
    }
    std::unique_ptr<ImageReader> reader = OpenImageReader(std::move(reader_fd), info, &error, reader_options);
    if (!reader) return Finish(WriteOutcome::Failed, WriteFailure::ImageUnusable, error);
    StartWorker(std::move(reader), *geometry);
  }

  void StartWorker(std::unique_ptr<ImageReader> reader, DeviceGeometry geometry) {
    counters = std::make_shared<WorkerCounters>();
    WorkerSettings settings;
    settings.fd = fd.Get();
    settings.geometry = geometry;
    settings.block_size = options.block_size;
    settings.before_verify = options.before_verify;
    settings.after_block = options.after_block;
    if (!image.verified_sha256.empty()) {
      // A raw image is what was written; a packed one is its file, hashed
      // as it was unpacked. The digest holds the descriptor the job keeps.
      settings.image_unchanged = [expected = verify::LowerHex(image.verified_sha256), digest = file_digest,
                                  file_size = info.file_size](const std::string& written) {
        if (!digest) return written == expected;
        const std::optional<std::string> packed = digest->Finish(file_size);
        return packed && *packed == expected;
      };
      if (file_digest) {
        settings.file_changed = [expected = verify::LowerHex(image.verified_sha256), digest = file_digest,
                                 file_size = info.file_size] {
          const std::optional<std::string> packed = digest->Finish(file_size);
          return !packed || *packed != expected;
        };
      }
    }
    // A phase change is shown at once, not at the next tick: "Finishing..."
    // must appear even when the sync is quick.
    settings.on_phase = [poster = poster, watch = guard.Watch(), self = this](WritePhase next) {
      poster([watch, self, next] {
        if (watch.Alive() && !self->ended && self->worker.joinable()) self->SetPhase(next);
      });
    };
    ticks = context->signal_timeout().connect(
        [weak = Weak()] {
          if (auto state = weak.lock()) state->EmitProgress();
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
    SetPhase(WritePhase::Writing);
  }

  void OnWorkerDone(const WorkerResult& result) {
    if (worker.joinable()) worker.join();
    ticks.disconnect();
    if (ended) return;
    if (result.failure == WriteFailure::None && !result.cancelled) return CloseAndEject();
    if (drive_gone) return Conclude(WriteOutcome::Failed, lost_failure, lost_text);
    if (result.cancelled) {
      // Once the write and its sync are done, the drive holds the whole image.
      return Conclude(WriteOutcome::Cancelled, WriteFailure::None,
                      result.phase == WritePhase::Writing ? kCancelledIncompleteText : kCancelledVerifyText);
    }
    if (result.suggests_removal) {
      // A pulled drive fails its writes before its object goes: give the
      // service a moment to tell.
      context->signal_timeout().connect_once(
          [weak = Weak(), result] {
            auto state = weak.lock();
            if (!state || state->ended) return;
            if (!state->monitor.Find(state->drive.object_path)) state->drive_gone = true;
            if (state->drive_gone) return state->Conclude(WriteOutcome::Failed, state->lost_failure, state->lost_text);
            state->Conclude(WriteOutcome::Failed, result.failure, FailureText(result.failure, result.detail));
          },
          static_cast<unsigned>(options.removal_grace.count()));
      return;
    }
    Conclude(WriteOutcome::Failed, result.failure, FailureText(result.failure, result.detail));
  }

  // After a failure once the drive was open: close it and let the system
  // read what is on it now, then tell.
  void Conclude(WriteOutcome outcome, WriteFailure failure, std::string message) {
    fd.Reset();
    if (drive_gone) return Finish(outcome, failure, std::move(message));
    SetPhase(WritePhase::Closing);
    if (ended) return;
    access.Rescan(drive.block_object_path, [weak = Weak(), outcome, failure, message](AccessResult) {
      if (auto state = weak.lock()) state->Finish(outcome, failure, message);
    });
  }

  // The image is written and verified: close, rescan, power off or eject.
  void CloseAndEject() {
    fd.Reset();
    SetPhase(WritePhase::Closing);
    if (ended) return;
    if (cancel_requested) return Written(kWrittenNotEjectedText);
    access.Rescan(drive.block_object_path, [weak = Weak()](AccessResult) {
      if (auto state = weak.lock()) state->Eject(state->drive.can_power_off);
    });
  }

  void Eject(bool power_off) {
    if (ended) return;
    if (cancel_requested) return Written(kWrittenNotEjectedText);
    SetPhase(WritePhase::Ejecting);
    if (ended) return;
    if (cancel_requested) return Written(kWrittenNotEjectedText);
    auto done = [weak = Weak(), power_off](AccessResult result) {
      auto state = weak.lock();
      if (!state || state->ended) return;
      // Gone: the drive is off or out already.
      if (result.ok() || result.failure == AccessFailure::Gone) return state->Written(kWrittenText);
      if (result.failure == AccessFailure::Cancelled) return state->Written(kWrittenNotEjectedText);
      if (power_off) return state->Eject(false);
      state->Written("Written and verified. The drive could not be ejected (" + result.message +
                     "): eject it before you remove it.");
    };
    if (power_off) {
      access.PowerOff(drive.object_path, done);
    } else {
      access.Eject(drive.object_path, done);
    }
  }

  void Written(std::string message) { Finish(WriteOutcome::Written, WriteFailure::None, std::move(message)); }

  void Cancel() {
    if (!started || ended || cancel_requested) return;
    cancel_requested = true;
    switch (phase) {
      case WritePhase::Checking:
        return Finish(WriteOutcome::Cancelled, WriteFailure::None, kCancelledBeforeText);
      case WritePhase::Unmounting:
      case WritePhase::Opening:
      case WritePhase::Closing:
      case WritePhase::Ejecting:
        return access.Cancel();
      case WritePhase::Writing:
      case WritePhase::Finishing:
      case WritePhase::Verifying:
        worker.request_stop();
        return;
    }
  }

  void OnDrivesChanged() {
    if (!started || ended || drive_gone) return;
    const std::optional<Drive> current = monitor.Find(drive.object_path);
    if (current && SameMedium(drive, *current)) return;
    // Once written and verified, the drive may go: that is what it is for.
    if (phase == WritePhase::Closing || phase == WritePhase::Ejecting) return;
    drive_gone = true;
    // A medium taken out, or a drive whose objects are going one by one,
    // is a removal; another medium in its place is a change.
    if (current && current->media_available && !current->block_object_path.empty()) {
      lost_failure = WriteFailure::DriveChanged;
      lost_text = kDriveChangedText;
    }
    switch (phase) {
      case WritePhase::Checking:
        return Finish(WriteOutcome::Failed, lost_failure, lost_text);
      case WritePhase::Unmounting:
      case WritePhase::Opening:
        return access.Cancel();
      default:
        if (worker.joinable()) worker.request_stop();
        return;
    }
  }

  void SetPhase(WritePhase next) {
    phase = next;
    speed.Clear();
    file_speed.Clear();
    EmitProgress();
  }

  void EmitProgress() {
    if (ended) return;
    auto keep = shared_from_this();
    const bool working =
        counters && (phase == WritePhase::Writing || phase == WritePhase::Finishing || phase == WritePhase::Verifying);
    WriteProgress report;
    report.phase = phase;
    if (working) {
      const std::uint64_t bytes = counters->bytes.load();
      const std::uint64_t file_bytes = counters->file_bytes.load();
      report.bytes = bytes;
      if (phase == WritePhase::Writing) {
        report.total = info.size;
        if (info.size && *info.size > 0) {
          report.fraction = static_cast<double>(bytes) / static_cast<double>(*info.size);
        } else if (info.file_size > 0) {
          report.fraction = static_cast<double>(file_bytes) / static_cast<double>(info.file_size);
        }
      } else {
        report.total = counters->written.load();
        if (phase == WritePhase::Verifying && *report.total > 0) {
          report.fraction = static_cast<double>(bytes) / static_cast<double>(*report.total);
        }
      }
      const Clock::time_point now = Clock::now();
      speed.Add(now, bytes);
      file_speed.Add(now, file_bytes);
      if (phase != WritePhase::Finishing) {
        report.bytes_per_second = speed.PerSecond(kShortestSpan);
        if (report.total && report.bytes_per_second > 0) {
          report.time_left = core::RateMeter::TimeLeft(bytes, *report.total, report.bytes_per_second);
        } else {
          report.time_left = core::RateMeter::TimeLeft(file_bytes, info.file_size, file_speed.PerSecond(kShortestSpan));
        }
      }
    }
    progress.emit(report);
  }

  void Finish(WriteOutcome outcome, WriteFailure failure, std::string message) {
    if (ended) return;
    auto keep = shared_from_this();
    ended = true;
    ticks.disconnect();
    monitor_connection.disconnect();
    fd.Reset();
    image_fd.Reset();
    WriteEnd report;
    report.outcome = outcome;
    report.failure = failure;
    report.message = std::move(message);
    report.bytes_written = counters ? counters->written.load() : 0;
    end.emit(report);
  }
};

WriteJob::WriteJob(WriteSource image, Drive drive, DriveAccess& access, DriveMonitor& monitor, WriteOptions options,
                   core::GuiPoster poster)
    : state_(std::make_shared<State>(std::move(image), std::move(drive), access, monitor, std::move(options),
                                     std::move(poster))) {}

WriteJob::~WriteJob() {
  state_->ticks.disconnect();
  state_->monitor_connection.disconnect();
  if (state_->started && !state_->ended &&
      (state_->phase == WritePhase::Unmounting || state_->phase == WritePhase::Opening ||
       state_->phase == WritePhase::Closing || state_->phase == WritePhase::Ejecting)) {
    state_->access.Cancel();
  }
  if (state_->worker.joinable()) {
    state_->worker.request_stop();
    state_->worker.join();
  }
}

void WriteJob::Start() {
  if (!state_->started) state_->Start();
}
void WriteJob::Cancel() { state_->Cancel(); }
bool WriteJob::Running() const { return state_->started && !state_->ended; }
WritePhase WriteJob::Phase() const { return state_->phase; }
sigc::signal<void(const WriteProgress&)>& WriteJob::signal_progress() { return state_->progress; }
sigc::signal<void(const WriteEnd&)>& WriteJob::signal_end() { return state_->end; }

}  // namespace korvela::media
