#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "transfer/download_run.h"

// What runs on every tick of every connection of a download: the buffer
// out, the digests asked for, progress, checkpoints, the speeds and one more
// connection where that helps.

namespace korvela::transfer::detail {
namespace {

using namespace std::chrono_literals;

// Progress reaches the GUI thread at most this often, as one sum.
constexpr auto kReportInterval = 100ms;
// How often the part is synced and the state file records how much of it is
// safe on the disk.
constexpr auto kCheckpointInterval = 2s;

}  // namespace

bool Run::OnTick(Clock::time_point now) {
  std::lock_guard lock(split_mutex_);
  CommonTick(now);
  return write_error_ == 0 && extra_write_error_ == 0;
}

// What every connection's tick does, whichever comes: the buffer out after
// a while, the digests asked for, progress, checkpoints, the speeds and one
// more connection where that helps.
void Run::CommonTick(Clock::time_point now) {
  auto& sink = Sink();
  // A slow transfer still shows its progress often: the buffer goes out
  // after a while even when it is not full.
  if (sink.HasBuffered() && now - last_flush_ >= kReportInterval) {
    last_flush_ = now;
    if (!sink.Flush()) {
      write_error_ = sink.Error();
      return;
    }
  }
  TakeDigests();
  Report(now, false);
  if (now - last_checkpoint_ >= kCheckpointInterval) {
    CheckpointAside();
    if (write_error_ != 0) return;
  } else if (!checkpoints_.Busy()) {
    // Between checkpoints the disk is given what came, on the same thread
    // as the syncs: the last sync then waits for little.
    if (auto writeback = sink.TakeWriteback()) {
      checkpoints_.Start([job = std::make_shared<PartSink::PendingWriteback>(std::move(*writeback))] {
        StartWriteback(job->fd.Get(), job->offset, job->length);
      });
    }
  }
  connections_.SampleSpeeds(now, lead_active_);
  MaybeOpenConnection(now);
}

void Run::Report(Clock::time_point now, bool force) {
  const std::uint64_t written = Sink().Covered();
  if (written <= reported_) return;
  if (!force && now - last_report_ < kReportInterval) return;
  last_report_ = now;
  RunEvent progress{RunEvent::Kind::Progress};
  progress.bytes = written - reported_;
  progress.in_order = Sink().InOrder();
  reported_ = written;
  Emit(std::move(progress));
}

void Run::Checkpoint() {
  last_checkpoint_ = Clock::now();
  if (Sink().SyncFailed()) return;
  TakePage();
  if (!Sink().Checkpoint()) write_error_ = Sink().Error();
}

void Run::CheckpointAside() {
  if (checkpoints_.Busy()) return;
  last_checkpoint_ = Clock::now();
  auto& sink = Sink();
  if (sink.SyncFailed()) return;
  TakePage();
  if (!sink.Flush()) {
    write_error_ = sink.Error();
    return;
  }
  auto pending = sink.PrepareCheckpoint();
  if (!pending) return;
  auto job = std::make_shared<PartSink::PendingCheckpoint>(std::move(*pending));
  const bool started = checkpoints_.Start([this, job] {
    const int error = Sink().FinishCheckpoint(*job);
    std::lock_guard lock(split_mutex_);
    if (error == 0) {
      Sink().CheckpointDone(*job);
      return;
    }
    Sink().SyncFailedWith(error);
    if (write_error_ == 0) write_error_ = error;
  });
  if (started) return;
  // No thread for it: the sync runs here, as the data waits.
  if (const int error = sink.FinishCheckpoint(*job); error != 0) {
    sink.SyncFailedWith(error);
    write_error_ = error;
  } else {
    sink.CheckpointDone(*job);
  }
}

// The page the engine has read since, if any. Not while the control's mutex
// is held.
void Run::TakePage() {
  std::optional<downloads::PageSnapshot> page;
  {
    std::lock_guard lock(control_.mutex);
    page.swap(control_.page);
  }
  if (page) Sink().KeepPageInState(*page);
}

// The digests asked for since; the data that has passed is read back once
// for each new one. Not while the control's mutex is held.
void Run::TakeDigests() {
  const unsigned asked = control_.digests_asked.load(std::memory_order_acquire);
  if (asked == digests_seen_) return;
  digests_seen_ = asked;
  std::vector<verify::HashAlgorithm> wanted;
  {
    std::lock_guard lock(control_.mutex);
    wanted = control_.digests;
  }
  for (const auto algorithm : wanted) Sink().AddDigest(algorithm);
}

}  // namespace korvela::transfer::detail
