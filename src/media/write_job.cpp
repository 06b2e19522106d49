#include "media/write_job.h"

namespace korvela::media {

std::string PhaseText(WritePhase) { return {}; }

struct WriteJob::State {
  sigc::signal<void(const WriteProgress&)> progress;
  sigc::signal<void(const WriteEnd&)> end;
};

WriteJob::WriteJob(std::filesystem::path, Drive, DriveAccess&, DriveMonitor&, WriteOptions)
    : state_(std::make_shared<State>()) {}
WriteJob::~WriteJob() = default;
void WriteJob::Start() {}
void WriteJob::Cancel() {}
bool WriteJob::Running() const { return false; }
WritePhase WriteJob::Phase() const { return WritePhase::Checking; }
sigc::signal<void(const WriteProgress&)>& WriteJob::signal_progress() { return state_->progress; }
sigc::signal<void(const WriteEnd&)>& WriteJob::signal_end() { return state_->end; }

}  // namespace korvela::media
