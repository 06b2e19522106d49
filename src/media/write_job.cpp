#include "media/write_job.h"

#include <fcntl.h>

#include <algorithm>

#include "media/shared_image_read.h"
#include "media/write_job_state.h"

namespace korvela::media {
namespace {

using Clock = core::RateMeter::Clock;
// A speed taken over less than this is noise.
constexpr std::chrono::milliseconds kShortestSpan{500};

bool Working(WritePhase phase) {
  return phase == WritePhase::Writing || phase == WritePhase::Finishing || phase == WritePhase::Verifying;
}

}  // namespace

WriteJob::State::State(WriteSource image_source, Drive target, DriveAccess& drive_access, DriveMonitor& drive_monitor,
                       WriteOptions write_options, core::GuiPoster gui_poster)
    : image(std::move(image_source)),
      drive(std::move(target)),
      access(drive_access),
      monitor(drive_monitor),
      options(std::move(write_options)),
      poster(std::move(gui_poster)),
      runner([this](WritePhase next) { SetPhase(next); },
             [this](WriteOutcome outcome, WriteFailure failure, const std::string& message) {
               Finish(outcome, failure, message);
             }) {
  if (options.open_flags == 0) options.open_flags = O_EXCL | O_DIRECT | O_CLOEXEC;
  runner.SetSteps(RawWriteSteps());
}

void WriteJob::State::Start() {
  context = Glib::MainContext::get_thread_default();
  if (!context) context = Glib::MainContext::get_default();
  if (!poster) {
    // Without the program's poster, the worker's news goes to the main
    // context of the thread that started the job.
    poster = [context = context](std::function<void()> task) {
      context->signal_idle().connect_once([task = std::move(task)] { task(); });
    };
  }
  monitor_connection = monitor.signal_changed().connect(guard.Guarded([this] { OnDrivesChanged(); }));
  runner.Start();
}

void WriteJob::State::OnDrivesChanged() {
  if (!runner.NeedsDrive() || drive_gone) return;
  const std::optional<Drive> current = monitor.Find(drive.object_path);
  if (current && SameMedium(drive, *current)) return;
  drive_gone = true;
  // A medium taken out, or a drive whose objects are going one by one, is a
  // removal; another medium in its place is a change.
  if (current && current->media_available && !current->block_object_path.empty()) {
    lost_failure = WriteFailure::DriveChanged;
    lost_text = kDriveChangedText;
  }
  runner.DriveLost();
}

void WriteJob::State::SetPhase(WritePhase) {
  speed.Clear();
  file_speed.Clear();
  EmitProgress();
}

void WriteJob::State::EmitProgress() {
  if (runner.Ended()) return;
  auto keep = shared_from_this();
  const WritePhase phase = runner.Current();
  WriteProgress report;
  report.phase = phase;
  if (counters && Working(phase)) {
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

void WriteJob::State::Finish(WriteOutcome outcome, WriteFailure failure, const std::string& message) {
  auto keep = shared_from_this();
  ticks.disconnect();
  monitor_connection.disconnect();
  fd.Reset();
  image_fd.Reset();
  // The other drives of a group no longer wait for this one.
  if (options.shared_read) options.shared_read->Leave(options.shared_index);
  WriteEnd report;
  report.outcome = outcome;
  report.failure = failure;
  report.message = message;
  report.bytes_written = counters ? counters->written.load() : 0;
  if (outcome != WriteOutcome::Written) report.stopped_in = concluding ? concluding->step : runner.Current();
  end.emit(report);
}

WriteJob::WriteJob(WriteSource image, Drive drive, DriveAccess& access, DriveMonitor& monitor, WriteOptions options,
                   core::GuiPoster poster)
    : state_(std::make_shared<State>(std::move(image), std::move(drive), access, monitor, std::move(options),
                                     std::move(poster))) {}

WriteJob::~WriteJob() {
  state_->ticks.disconnect();
  state_->monitor_connection.disconnect();
  // The step under way stops what it waits for: a call on the drive
  // service is cancelled, the worker told to stop.
  state_->runner.Abandon();
  // A drive of a group that goes, started or not, is no longer waited for.
  if (state_->options.shared_read) state_->options.shared_read->Leave(state_->options.shared_index);
  if (state_->worker.joinable()) {
    state_->worker.request_stop();
    state_->worker.join();
  }
}

void WriteJob::Start() {
  if (!state_->runner.Started()) state_->Start();
}
void WriteJob::Cancel() { state_->Cancel(); }
bool WriteJob::Running() const { return state_->runner.Live(); }
WritePhase WriteJob::Phase() const { return state_->runner.Current(); }
std::vector<WritePhase> WriteJob::Steps() const { return state_->runner.Kinds(); }
sigc::signal<void(const WriteProgress&)>& WriteJob::signal_progress() { return state_->progress; }
sigc::signal<void(const WriteEnd&)>& WriteJob::signal_end() { return state_->end; }

}  // namespace korvela::media
