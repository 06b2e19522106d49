// The Windows installer stick as a list of steps: check the disc, erase the
// drive, make its partition, mount it, copy (split, read back), unmount,
// power off. The runner moves between them; these functions do each one's
// work, the heavy part on a worker thread.

#include "media/windows_stick_job.h"

#include <sys/statvfs.h>

#include <thread>

#include <glibmm/main.h>

#include "media/drive_access.h"
#include "media/fat_names.h"
#include "media/media_texts.h"
#include "media/stick_access.h"
#include "media/step_runner.h"
#include "media/windows_stick_texts.h"

namespace korvela::media {
namespace {

// What the GPT and the 1 MiB alignment take from the drive.
constexpr std::uint64_t kTableBytes = 2ull << 20;

std::optional<std::uint64_t> FreeBytes(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

WritePhase PhaseOf(StickStage stage) {
  switch (stage) {
    case StickStage::Copying:
      return WritePhase::CopyingFiles;
    case StickStage::Splitting:
      return WritePhase::SplittingWim;
    case StickStage::ReadingBack:
      return WritePhase::ReadingBack;
  }
  return WritePhase::CopyingFiles;
}

}  // namespace

struct WindowsStickJob::State {
  State(std::filesystem::path image_path, Drive target, DriveAccess& drive_access, StickAccess& stick_access,
        WindowsStickOptions job_options, core::GuiPoster gui_poster)
      : image(std::move(image_path)),
        drive(std::move(target)),
        access(drive_access),
        stick(stick_access),
        options(std::move(job_options)),
        poster(std::move(gui_poster)),
        runner([this](WritePhase phase) { OnStep(phase); },
               [this](WriteOutcome outcome, WriteFailure failure, const std::string& message) {
                 OnEnd(outcome, failure, message);
               }) {
    if (!poster) {
      poster = [](std::function<void()> task) {
        Glib::MainContext::get_default()->signal_idle().connect_once(std::move(task));
      };
    }
    runner.SetSteps(Steps());
  }

  std::filesystem::path image;
  Drive drive;
  DriveAccess& access;
  StickAccess& stick;
  WindowsStickOptions options;
  core::GuiPoster poster;
  StepRunner runner;
  sigc::signal<void(const WriteProgress&)> progress;
  sigc::signal<void(const WriteEnd&)> end;
  std::shared_ptr<UdfDisc> disc;
  std::string partition;
  std::string mount_point;
  std::uint64_t bytes = 0;
  std::jthread worker;
  // Whether the drive has been touched, and whether every file is on it
  // and read back: what a failure or a cancel leaves.
  bool erased = false;
  bool copied = false;
  // The step a cancelled copy stopped in: the job ends after the unmount.
  std::optional<WritePhase> cancelled_in;

  std::vector<JobStep> Steps();
  void OnStep(WritePhase phase) {
    WriteProgress news;
    news.phase = phase;
    progress.emit(news);
  }
  void OnEnd(WriteOutcome outcome, WriteFailure failure, const std::string& message) {
    WriteEnd news;
    news.outcome = outcome;
    news.failure = failure;
    news.message = message;
    news.bytes_written = bytes;
    if (outcome != WriteOutcome::Written) news.stopped_in = cancelled_in.value_or(runner.Current());
    end.emit(news);
  }
  void Fail(const std::string& message, WriteFailure failure = WriteFailure::Other) {
    runner.End(WriteOutcome::Failed, failure, erased ? message + " " + kStickIncompleteText : message);
  }
  void AccessFailed(const AccessResult& result, const char* what) {
    if (result.failure == AccessFailure::Cancelled) {
      return runner.End(WriteOutcome::Cancelled, WriteFailure::None,
                        erased ? kStickIncompleteText : kCancelledBeforeText);
    }
    if (result.failure == AccessFailure::NotAuthorized) return Fail(kNotAuthorizedText, WriteFailure::NotAuthorized);
    if (result.failure == AccessFailure::NoAgent) return Fail(kNoAgentText, WriteFailure::NoAgent);
    if (result.failure == AccessFailure::Gone) return Fail(kRemovedText, WriteFailure::Removed);
    Fail(std::string(what) + ": " + result.message);
  }
  void StopWorker() { worker.request_stop(); }

  void Check();
  void Format();
  void Partition();
  void Mount();
  void Copy();
  void Unmount(bool then_cancelled);
  void PowerOff();
};

std::vector<JobStep> WindowsStickJob::State::Steps() {
  const auto stop_worker = [this] { StopWorker(); };
  const auto cancel_stick = [this] { stick.Cancel(); };
  const auto cancel_access = [this] { access.Cancel(); };
  std::vector<JobStep> steps;
  steps.push_back({.kind = WritePhase::Checking,
                   .start = [this] { Check(); },
                   .cancel = stop_worker,
                   .cancelled_text = kCancelledBeforeText});
  steps.push_back({.kind = WritePhase::Formatting,
                   .start = [this] { Format(); },
                   .cancel = cancel_stick,
                   .cancelled_text = kCancelledBeforeText});
  for (const auto& [kind, start] : std::vector<std::pair<WritePhase, std::function<void()>>>{
           {WritePhase::Partitioning, [this] { Partition(); }}, {WritePhase::Mounting, [this] { Mount(); }}}) {
    steps.push_back({.kind = kind, .start = start, .cancel = cancel_stick, .cancelled_text = kStickIncompleteText});
  }
  steps.push_back({.kind = WritePhase::CopyingFiles,
                   .start = [this] { Copy(); },
                   .cancel = stop_worker,
                   .when_cancelled = [this] { Unmount(true); },
                   .cancelled_text = kStickIncompleteText});
  for (const WritePhase kind : {WritePhase::SplittingWim, WritePhase::ReadingBack}) {
    steps.push_back(
        {.kind = kind, .cancel = stop_worker, .cancelled_text = kStickIncompleteText, .announces_itself = true});
  }
  // A cancelled copy still unmounts what it mounted, then says what it left.
  steps.push_back({.kind = WritePhase::Unmounting,
                   .start = [this] { Unmount(false); },
                   .cancel = cancel_access,
                   .when_cancelled = [this] { Unmount(true); },
                   .cancelled_text = kStickIncompleteText});
  steps.push_back(
      {.kind = WritePhase::Ejecting,
       .start = [this] { PowerOff(); },
       .cancel = cancel_access,
       .when_cancelled = [this] { runner.End(WriteOutcome::Cancelled, WriteFailure::None, kWrittenNotEjectedText); }});
  return steps;
}

void WindowsStickJob::State::Check() {
  const auto path = image;
  const auto drive_bytes = drive.size;
  const auto limits = options.limits;
  const auto inflight = options.inflight_folder;
  worker = std::jthread(
      [path, drive_bytes, limits, inflight, post = poster,
       resume = runner.Resume([this](std::shared_ptr<UdfDisc> opened, StickCheck check, std::string error) {
         worker.join();
         if (!opened) return Fail(error, WriteFailure::ImageUnusable);
         if (check.problem != StickProblem::None) {
           return Fail(check.message,
                       check.problem == StickProblem::TooSmall ? WriteFailure::TooSmall : WriteFailure::ImageUnusable);
         }
         disc = std::move(opened);
         runner.Next();
       })](std::stop_token) mutable {
        std::string error;
        std::shared_ptr<UdfDisc> opened(UdfDisc::Open(path, &error).release());
        StickCheck check;
        if (opened) {
          const std::uint64_t room = drive_bytes > kTableBytes ? drive_bytes - kTableBytes : 0;
          check = CheckStickFiles(*opened, room, FreeBytes(inflight), limits);
        }
        post([resume, opened, check, error]() mutable { resume(opened, check, error); });
      });
}

void WindowsStickJob::State::Format() {
  erased = true;  // from the first call on, the drive may be half erased
  stick.FormatGpt(drive.block_object_path, runner.Resume([this](AccessResult result) {
    if (!result.ok()) return AccessFailed(result, "The drive could not be erased");
    runner.Next();
  }));
}

void WindowsStickJob::State::Partition() {
  const std::string label = FatLabel(disc->VolumeName());
  stick.CreateFatPartition(drive.block_object_path, label, runner.Resume([this](AccessResult result, std::string made) {
    if (!result.ok()) return AccessFailed(result, "The FAT32 partition could not be made");
    partition = std::move(made);
    runner.Next();
  }));
}

void WindowsStickJob::State::Mount() {
  stick.Mount(partition, runner.Resume([this](AccessResult result, std::string where) {
    if (!result.ok()) return AccessFailed(result, "The new partition could not be mounted");
    mount_point = std::move(where);
    runner.Next();
  }));
}

void WindowsStickJob::State::Copy() {
  worker =
      std::jthread([this, root = std::filesystem::path(mount_point), post = poster,
                    stage = runner.Resume([this](StickStage now, std::uint64_t done, std::uint64_t total) {
                      const WritePhase phase = PhaseOf(now);
                      if (phase != runner.Current()) runner.Enter(phase);
                      WriteProgress news;
                      news.phase = phase;
                      news.bytes = done;
                      news.total = total;
                      if (total > 0) news.fraction = static_cast<double>(done) / static_cast<double>(total);
                      progress.emit(news);
                    }),
                    finished = runner.Resume([this](StickCheck result) {
                      worker.join();
                      bytes = result.bytes;
                      if (result.problem == StickProblem::Cancelled || runner.CancelRequested()) {
                        cancelled_in = runner.Current();
                        return runner.Go(WritePhase::Unmounting);
                      }
                      if (result.problem != StickProblem::None) {
                        return Fail(result.message, result.problem == StickProblem::Mismatch ? WriteFailure::Mismatch
                                                                                             : WriteFailure::Io);
                      }
                      copied = true;
                      runner.Go(WritePhase::Unmounting);
                    })](std::stop_token stop) mutable {
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        std::optional<StickStage> last_stage;
        const StickCheck result = CopyStickFiles(
            *disc, root, options.inflight_folder, options.limits,
            [&](StickStage now, std::uint64_t done, std::uint64_t total) {
              // Progress goes to the window a few times a second, and at once
              // when the stage changes.
              const auto time = std::chrono::steady_clock::now();
              if (last_stage == now && time - last < std::chrono::milliseconds(200)) return;
              last = time;
              last_stage = now;
              post([stage, now, done, total]() mutable { stage(now, done, total); });
            },
            stop);
        post([finished, result]() mutable { finished(result); });
      });
}

void WindowsStickJob::State::Unmount(bool then_cancelled) {
  if (partition.empty() || mount_point.empty()) {
    return runner.End(WriteOutcome::Cancelled, WriteFailure::None, kStickIncompleteText);
  }
  access.Unmount(partition, runner.Resume([this, then_cancelled](AccessResult result) {
    if (then_cancelled || runner.CancelRequested()) {
      return runner.End(WriteOutcome::Cancelled, WriteFailure::None,
                        copied ? kWrittenNotEjectedText : kStickIncompleteText);
    }
    if (!result.ok() && result.failure != AccessFailure::NotMounted) {
      return AccessFailed(result, "The partition could not be unmounted");
    }
    runner.Next();
  }));
}

void WindowsStickJob::State::PowerOff() {
  const auto done = runner.Resume([this](AccessResult result) {
    // The stick is made and read back: a drive that stays powered is only
    // told, not a failure.
    runner.End(WriteOutcome::Written, WriteFailure::None, result.ok() ? kWindowsStickDoneText : kWrittenNotEjectedText);
  });
  if (drive.can_power_off) {
    access.PowerOff(drive.object_path, done);
  } else {
    access.Eject(drive.object_path, done);
  }
}

WindowsStickJob::WindowsStickJob(std::filesystem::path disc_image, Drive drive, DriveAccess& access, StickAccess& stick,
                                 WindowsStickOptions options, core::GuiPoster poster)
    : state_(std::make_shared<State>(std::move(disc_image), std::move(drive), access, stick, std::move(options),
                                     std::move(poster))) {}

WindowsStickJob::~WindowsStickJob() {
  state_->runner.Abandon();
  state_->worker.request_stop();
  if (state_->worker.joinable()) state_->worker.join();
}

void WindowsStickJob::Start() { state_->runner.Start(); }
void WindowsStickJob::Cancel() { state_->runner.Cancel(); }
bool WindowsStickJob::Running() const { return state_->runner.Live(); }
WritePhase WindowsStickJob::Phase() const { return state_->runner.Current(); }
std::vector<WritePhase> WindowsStickJob::Steps() const { return state_->runner.Kinds(); }
sigc::signal<void(const WriteProgress&)>& WindowsStickJob::signal_progress() { return state_->progress; }
sigc::signal<void(const WriteEnd&)>& WindowsStickJob::signal_end() { return state_->end; }

}  // namespace korvela::media
