#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "transfer/part_file.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_texts.h"

// Rows whose part another window of the program writes: marked in use, and
// watched until that window lets go (the row goes on from what it left) or
// finishes or cancels the download (the row says so).

namespace korvela::transfer {

void TransferManager::MarkInUse(Job& job) {
  job.in_use = true;
  job.item->SetPauseHandler(nullptr);
  job.item->SetResumeHandler(nullptr);
  job.item->SetCancelHandler(nullptr);
  job.item->MarkPaused(kInUseNote);
  WatchInUse();
}

void TransferManager::RecheckInUse() {
  bool still_in_use = false;
  for (auto& [id, entry] : jobs_) {
    auto& job = *entry;
    if (!job.in_use || job.finished) continue;
    const auto& folder = *job.in_flight;
    std::optional<downloads::FileIdentity> kept_identity;
    {
      std::lock_guard lock(job.control->mutex);
      kept_identity = job.control->part.identity;
    }
    const auto identity = folder.Identify(job.part_name);
    const auto state = identity ? ReadState(folder, job.part_name) : std::nullopt;
    if (!identity || !state || (kept_identity && !(*identity == *kept_identity))) {
      // The other window finished or cancelled it.
      job.in_use = false;
      {
        std::lock_guard lock(job.control->mutex);
        job.control->part.part_name.clear();
        job.control->part.identity.reset();
      }
      job.part_name.clear();
      Finish(job);
      job.item->MarkCancelled();
      job.item->SetNote(kGoneNote);
      continue;
    }
    if (folder.IsLocked(job.part_name)) {
      still_in_use = true;
      continue;
    }
    // Let go: the row continues from what that window left.
    struct stat info {};
    const auto path = folder.Path() / job.part_name;
    const std::uint64_t size = ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    {
      std::lock_guard lock(job.control->mutex);
      job.control->part.state = *state;
      job.control->part.identity = identity;
    }
    GiveBackReservation(folder, job.part_name);
    job.in_use = false;
    job.item->SetTotalBytes(state->total);
    job.item->RestartAt(VouchedBytes(*state, size));
    SetHandlers(job);
    job.item->MarkPaused(kLetGoNote);
  }
  if (!still_in_use) StopWatching();
}

void TransferManager::WatchInUse() {
  if (watching_) return;
  StopWatching();
  {
    std::lock_guard lock(watch_mutex_);
    watch_stop_ = false;
  }
  try {
    watcher_ = std::thread([this, alive = guard_.Watch(), post = post_] {
      std::unique_lock lock(watch_mutex_);
      while (!watch_wake_.wait_for(lock, kInUseRecheck, [this] { return watch_stop_; })) {
        lock.unlock();
        post([this, alive] {
          if (alive.Alive()) RecheckInUse();
        });
        lock.lock();
      }
    });
    watching_ = true;
  } catch (const std::system_error&) {
    // Without a thread the rows stay in use until the next start; nothing
    // else depends on it.
  }
}

void TransferManager::StopWatching() {
  {
    std::lock_guard lock(watch_mutex_);
    watch_stop_ = true;
  }
  watch_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  watching_ = false;
}

}  // namespace korvela::transfer
