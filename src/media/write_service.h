#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sigc++/signal.h>

#include "core/gui_poster.h"
#include "core/receiver_guard.h"
#include "media/drive.h"
#include "media/write_job.h"

namespace korvela::media {

class DriveAccess;
class DriveMonitor;

// Every write to a drive the program makes: the service makes the jobs and
// keeps each one until it has ended, whichever window showed it, so that a
// write never ends because a window went. It says when the first write
// starts and the last one ends (the program holds itself and the session in
// between), stops them all when asked, and tells who waits once none runs.
// Made at start-up, beside the download service, and used on the GUI thread.
class WriteService {
 public:
  // `poster` hands the jobs' news to the GUI thread.
  explicit WriteService(core::GuiPoster poster);
  // Stops every write and waits for its worker.
  ~WriteService();
  WriteService(const WriteService&) = delete;
  WriteService& operator=(const WriteService&) = delete;

  // A job for `image` to `drive`, not yet started, so that the caller can
  // connect to its signals first; the service keeps `access` and `monitor`
  // for as long as it keeps the job.
  std::shared_ptr<WriteJob> Prepare(WriteSource image, Drive drive, std::shared_ptr<DriveAccess> access,
                                    std::shared_ptr<DriveMonitor> monitor, WriteOptions options = {});
  // The most drives written at once from one read.
  static constexpr std::size_t kMostDrives = 8;
  // Jobs for `image` to each of `drives` (one to kMostDrives; else none),
  // the image read and unpacked once for all of them: each drive has its
  // own steps, progress, read-back and verdict, one that fails or is
  // cancelled leaves the group and the others go on. Each job has a drive
  // access of its own from `make_access`, so that cancelling one drive's
  // call leaves the others' alone. Started one by one with Start().
  std::vector<std::shared_ptr<WriteJob>> PrepareGroup(WriteSource image, const std::vector<Drive>& drives,
                                                      const std::function<std::shared_ptr<DriveAccess>()>& make_access,
                                                      std::shared_ptr<DriveMonitor> monitor, WriteOptions options = {});
  // Starts a prepared job; the service keeps it until it has ended.
  void Start(const std::shared_ptr<WriteJob>& job);

  // A drive is being written.
  bool Writing() const;
  // The jobs under way, in the order they started.
  std::vector<std::shared_ptr<WriteJob>> Running() const;
  // How the job that ended last ended.
  const std::optional<WriteEnd>& LastEnd() const { return last_end_; }

  // Cancels every job under way (each ends as its Cancel says).
  void CancelAll();
  // Runs `after` once no job runs: at once when none does, else after the
  // last one's end has been told to everyone who listens to it.
  void WhenIdle(std::function<void()> after);

  // True as the first job starts, false once the last one has ended.
  sigc::signal<void(bool)>& signal_busy_changed() { return busy_changed_; }

 private:
  struct Entry {
    std::shared_ptr<WriteJob> job;
    std::shared_ptr<DriveAccess> access;
    std::shared_ptr<DriveMonitor> monitor;
  };
  void on_job_ended(WriteJob* job, const WriteEnd& end);

  core::GuiPoster poster_;
  // Jobs prepared and not yet started belong to their caller: one it drops
  // goes (and leaves its group) at once.
  struct Prepared {
    std::weak_ptr<WriteJob> job;
    std::shared_ptr<DriveAccess> access;
    std::shared_ptr<DriveMonitor> monitor;
  };
  std::vector<Prepared> prepared_;
  std::vector<Entry> running_;
  std::optional<WriteEnd> last_end_;
  std::vector<std::function<void()>> when_idle_;
  sigc::signal<void(bool)> busy_changed_;
  core::ReceiverGuard guard_;
};

}  // namespace korvela::media
