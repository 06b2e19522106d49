#include "media/write_service.h"

#include <algorithm>
#include <utility>

#include "media/drive_access.h"
#include "media/drive_monitor.h"
#include "media/shared_image_read.h"
#include "media/write_worker.h"

namespace korvela::media {
namespace {

// The blocks a group's read shares between its drives.
constexpr std::size_t kSharedBlocks = 4;
// The least memory the xz decoder of a group is left.
constexpr std::uint64_t kLeastUnpackMemory = 48ULL * 1024 * 1024;

}  // namespace

WriteService::WriteService(core::GuiPoster poster) : poster_(std::move(poster)) {}

WriteService::~WriteService() {
  // Nothing the jobs post reaches the service from here on; each job stops
  // its worker and the calls it has under way as it goes, before the drive
  // service it calls goes with its entry.
  guard_.Revoke();
  for (Entry& entry : running_) entry.job->signal_end().clear();
  running_.clear();
  prepared_.clear();
}

std::shared_ptr<WriteJob> WriteService::Prepare(WriteSource image, Drive drive, std::shared_ptr<DriveAccess> access,
                                                std::shared_ptr<DriveMonitor> monitor, WriteOptions options) {
  // What was prepared and dropped unstarted is forgotten.
  std::erase_if(prepared_, [](const Prepared& entry) { return entry.job.expired(); });
  auto job =
      std::make_shared<WriteJob>(std::move(image), std::move(drive), *access, *monitor, std::move(options), poster_);
  prepared_.push_back(Prepared{job, std::move(access), std::move(monitor)});
  return job;
}

std::vector<std::shared_ptr<WriteJob>> WriteService::PrepareGroup(
    WriteSource image, const std::vector<Drive>& drives,
    const std::function<std::shared_ptr<DriveAccess>()>& make_access, std::shared_ptr<DriveMonitor> monitor,
    WriteOptions options) {
  std::vector<std::shared_ptr<WriteJob>> jobs;
  if (drives.empty() || drives.size() > kMostDrives || !make_access) return jobs;
  options.shared_read = std::make_shared<SharedImageRead>(drives.size(), options.block_size, kSharedBlocks);
  // Each drive beyond the first adds its worker's blocks, and the group its
  // shared ones: the unpacker gets that much less, so that a group takes
  // about what one drive does. Never below what xz needs for the usual
  // presets on one thread.
  if (drives.size() > 1) {
    const std::uint64_t extra =
        static_cast<std::uint64_t>(options.block_size) * (kWorkerBlocks * (drives.size() - 1) + kSharedBlocks);
    options.reader.xz_memory_limit = std::max(
        kLeastUnpackMemory, options.reader.xz_memory_limit > extra ? options.reader.xz_memory_limit - extra : 0);
  }
  for (std::size_t index = 0; index < drives.size(); ++index) {
    WriteOptions own = options;
    own.shared_index = index;
    jobs.push_back(Prepare(image, drives[index], make_access(), monitor, std::move(own)));
  }
  return jobs;
}

void WriteService::Start(const std::shared_ptr<WriteJob>& job) {
  auto found =
      std::find_if(prepared_.begin(), prepared_.end(), [&](const Prepared& entry) { return entry.job.lock() == job; });
  if (found == prepared_.end()) return;
  Entry entry{job, std::move(found->access), std::move(found->monitor)};
  prepared_.erase(found);
  // Connected before the job starts: a job that ends at once (an image that
  // cannot be read) is still counted out.
  job->signal_end().connect([this, raw = job.get()](const WriteEnd& end) { on_job_ended(raw, end); });
  const bool was_idle = running_.empty();
  running_.push_back(std::move(entry));
  if (was_idle) busy_changed_.emit(true);
  job->Start();
}

bool WriteService::Writing() const {
  return std::any_of(running_.begin(), running_.end(), [](const Entry& entry) { return entry.job->Running(); });
}

std::vector<std::shared_ptr<WriteJob>> WriteService::Running() const {
  std::vector<std::shared_ptr<WriteJob>> jobs;
  for (const Entry& entry : running_) {
    if (entry.job->Running()) jobs.push_back(entry.job);
  }
  return jobs;
}

void WriteService::CancelAll() {
  // Cancel can end a job at once, which takes it out of the list.
  for (const std::shared_ptr<WriteJob>& job : Running()) job->Cancel();
}

void WriteService::WhenIdle(std::function<void()> after) {
  if (!after) return;
  if (running_.empty()) {
    after();
    return;
  }
  when_idle_.push_back(std::move(after));
}

void WriteService::on_job_ended(WriteJob* job, const WriteEnd& end) {
  last_end_ = end;
  // The job is inside its own signal: it is let go, and the waiters told,
  // once every listener has had its end.
  poster_(guard_.Guarded([this, job] {
    auto found =
        std::find_if(running_.begin(), running_.end(), [&](const Entry& entry) { return entry.job.get() == job; });
    if (found == running_.end()) return;
    running_.erase(found);
    if (!running_.empty()) return;
    busy_changed_.emit(false);
    for (auto& after : std::exchange(when_idle_, {})) after();
  }));
}

}  // namespace korvela::media
