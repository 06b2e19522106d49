#include "downloads/download_item.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "downloads/download_list.h"

namespace korvela::downloads {
namespace {

bool IsActive(DownloadState state) {
  return state == DownloadState::Running || state == DownloadState::Paused || state == DownloadState::Waiting;
}

// Stores `value` in `field`; true when that changed it.
template <typename T>
bool Assign(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

DownloadItem::DownloadItem(std::uint64_t id, std::string source_uri) : id_(id), source_uri_(std::move(source_uri)) {}

DownloadItem::~DownloadItem() = default;

DownloadItem::Batch::Batch(DownloadItem& item) : item_(item) { ++item_.batch_depth_; }

DownloadItem::Batch::~Batch() {
  if (--item_.batch_depth_ > 0) return;
  const bool progressed = std::exchange(item_.held_progress_, false);
  // A state change carries the progress with it: one change for windows,
  // and the data report for those that follow the data.
  if (std::exchange(item_.held_change_, false)) {
    if (item_.list_) item_.list_->ItemChanged(item_, progressed);
  } else if (progressed) {
    item_.Progressed();
  }
}

void DownloadItem::Changed() {
  if (batch_depth_ > 0) {
    held_change_ = true;
    return;
  }
  if (list_) list_->ItemChanged(*this, false);
}

void DownloadItem::Progressed() {
  if (batch_depth_ > 0) {
    held_progress_ = true;
    return;
  }
  if (list_) list_->ItemProgressed(*this);
}

std::string DownloadItem::FileName() const { return target_.filename().string(); }

DownloadStage DownloadItem::Stage() const {
  switch (state_) {
    case DownloadState::Running:
      return DownloadStage::Downloading;
    case DownloadState::Paused:
      return DownloadStage::Paused;
    case DownloadState::Waiting:
      return DownloadStage::Waiting;
    case DownloadState::Completed:
      return checksum_.verdict == ChecksumVerdict::Pending ? DownloadStage::Verifying : DownloadStage::Done;
    case DownloadState::Failed:
      return DownloadStage::Failed;
    case DownloadState::Cancelled:
      break;
  }
  return DownloadStage::Cancelled;
}

std::optional<double> DownloadItem::Progress() const {
  if (state_ == DownloadState::Completed) return 1.0;
  if (!total_ || *total_ == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(received_) / static_cast<double>(*total_));
}

double DownloadItem::BytesPerSecond() const {
  if (state_ != DownloadState::Running) return 0.0;
  return speed_.PerSecond();
}

std::optional<std::chrono::seconds> DownloadItem::TimeLeft() const {
  if (!total_) return std::nullopt;
  return core::RateMeter::TimeLeft(received_, *total_, BytesPerSecond());
}

void DownloadItem::Cancel() {
  if (IsActive(state_) && cancel_handler_) cancel_handler_();
}

void DownloadItem::Pause() {
  if (CanPause()) pause_handler_();
}

void DownloadItem::Resume() {
  if (CanResume()) resume_handler_();
}

// The answer is given once: the handler is taken out before it runs, so a
// second click cannot start a second download.
void DownloadItem::Allow() {
  if (state_ != DownloadState::Waiting || !permission_handler_) return;
  auto handler = std::exchange(permission_handler_, {});
  handler(true);
}

void DownloadItem::Block() {
  if (state_ != DownloadState::Waiting || !permission_handler_) return;
  auto handler = std::exchange(permission_handler_, {});
  handler(false);
}

void DownloadItem::SetSha256(std::string sha256) {
  if (Assign(sha256_, std::move(sha256))) Changed();
}

void DownloadItem::SetChecksum(ChecksumCheck check) {
  if (Assign(checksum_, std::move(check))) Changed();
}

void DownloadItem::SetNote(std::string note) {
  if (Assign(note_, std::move(note))) Changed();
}

void DownloadItem::SetSources(std::string sources) {
  if (Assign(sources_, std::move(sources))) Changed();
}

void DownloadItem::SetTarget(std::filesystem::path target) {
  if (Assign(target_, std::move(target))) Changed();
}

void DownloadItem::SetTotalBytes(std::optional<std::uint64_t> total) {
  if (Assign(total_, total)) Changed();
}

void DownloadItem::SetSuggestedName(std::string name) {
  if (Assign(suggested_name_, std::move(name))) Changed();
}

void DownloadItem::SetResponseUri(std::string uri) {
  if (Assign(response_uri_, std::move(uri))) Changed();
}

void DownloadItem::SetWritingPath(std::filesystem::path path) {
  if (Assign(writing_path_, std::move(path))) Changed();
}

void DownloadItem::SetVendorEntry(std::string entry) {
  if (Assign(vendor_entry_, std::optional<std::string>(std::move(entry)))) Changed();
}

void DownloadItem::SetPage(PageSnapshot page) {
  if (Assign(page_, std::optional<PageSnapshot>(std::move(page)))) Changed();
}

void DownloadItem::RestartAt(std::uint64_t offset) {
  if (offset == 0 || offset < received_) ++data_generation_;
  received_ = offset;
  contiguous_ = offset;
  speed_.Clear();
  Changed();
}

void DownloadItem::AddReceived(std::uint64_t bytes, Clock::time_point now) {
  if (contiguous_ == received_) contiguous_ += bytes;
  received_ += bytes;
  speed_.Add(now, received_);
  Progressed();
}

void DownloadItem::SetContiguousBytes(std::uint64_t bytes) {
  if (Assign(contiguous_, std::min(bytes, received_))) Progressed();
}

void DownloadItem::Complete(std::filesystem::path final_path) {
  target_ = std::move(final_path);
  state_ = DownloadState::Completed;
  struct stat status {};
  identity_.reset();
  if (::stat(target_.c_str(), &status) == 0) identity_ = FileIdentity{status.st_dev, status.st_ino};
  note_.clear();
  if (!total_) total_ = received_;
  contiguous_ = received_;
  Changed();
}

void DownloadItem::Fail(std::string reason) {
  if (!IsActive(state_)) return;
  state_ = DownloadState::Failed;
  failure_reason_ = std::move(reason);
  note_.clear();
  Changed();
}

void DownloadItem::MarkCancelled() {
  const auto before = std::pair(state_, note_.empty());
  if (IsActive(state_)) state_ = DownloadState::Cancelled;
  note_.clear();
  if (std::pair(state_, note_.empty()) != before) Changed();
}

void DownloadItem::MarkPaused(std::string reason) {
  if (!IsActive(state_)) return;
  const bool changed = state_ != DownloadState::Paused || note_ != reason;
  state_ = DownloadState::Paused;
  note_ = std::move(reason);
  speed_.Clear();
  if (changed) Changed();
}

void DownloadItem::MarkWaiting() {
  if (!IsActive(state_) || state_ == DownloadState::Waiting) return;
  state_ = DownloadState::Waiting;
  Changed();
}

void DownloadItem::MarkRunning() {
  if (!IsActive(state_)) return;
  const bool changed = state_ != DownloadState::Running || !note_.empty();
  state_ = DownloadState::Running;
  note_.clear();
  if (changed) Changed();
}

}  // namespace korvela::downloads
