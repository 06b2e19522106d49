#include "downloads/downloads.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "downloads/download_naming.h"

namespace korvela::downloads {
namespace {

constexpr auto kSpeedWindow = std::chrono::seconds(3);

}  // namespace

DownloadItem::DownloadItem(std::uint64_t id, std::string source_uri) : id_(id), source_uri_(std::move(source_uri)) {}

std::string DownloadItem::FileName() const { return target_.filename().string(); }

std::optional<double> DownloadItem::Progress() const {
  if (state_ == DownloadState::Completed) return 1.0;
  if (!total_ || *total_ == 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(received_) / static_cast<double>(*total_));
}

double DownloadItem::BytesPerSecond() const {
  if (state_ != DownloadState::Running || samples_.size() < 2) return 0.0;
  const auto& [first_time, first_bytes] = samples_.front();
  const auto& [last_time, last_bytes] = samples_.back();
  const double seconds = std::chrono::duration<double>(last_time - first_time).count();
  return seconds > 0 ? static_cast<double>(last_bytes - first_bytes) / seconds : 0.0;
}

std::optional<std::chrono::seconds> DownloadItem::TimeLeft() const {
  const double speed = BytesPerSecond();
  if (!total_ || speed <= 0 || received_ >= *total_) return std::nullopt;
  // Clamped as a double: converting one beyond the range of the integer
  // (an announced size of 2^64 bytes at a few bytes a second) is undefined.
  const double seconds = std::ceil(static_cast<double>(*total_ - received_) / speed);
  const auto most = static_cast<double>(kMaxTimeLeft.count());
  return std::chrono::seconds(seconds >= most ? kMaxTimeLeft.count() : static_cast<long long>(seconds));
}

namespace {

bool IsActive(DownloadState state) {
  return state == DownloadState::Running || state == DownloadState::Paused || state == DownloadState::Waiting;
}

}  // namespace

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

void DownloadItem::RestartAt(std::uint64_t offset) {
  if (offset == 0 || offset < received_) ++data_generation_;
  received_ = offset;
  samples_.clear();
}

void DownloadItem::AddReceived(std::uint64_t bytes, Clock::time_point now) {
  received_ += bytes;
  samples_.emplace_back(now, received_);
  while (samples_.size() > 2 && now - samples_.front().first > kSpeedWindow) samples_.pop_front();
}

void DownloadItem::Complete(std::filesystem::path final_path) {
  target_ = std::move(final_path);
  state_ = DownloadState::Completed;
  note_.clear();
  if (!total_) total_ = received_;
}

void DownloadItem::Fail(std::string reason) {
  if (!IsActive(state_)) return;
  state_ = DownloadState::Failed;
  failure_reason_ = std::move(reason);
  note_.clear();
}

void DownloadItem::MarkCancelled() {
  if (IsActive(state_)) state_ = DownloadState::Cancelled;
  note_.clear();
}

void DownloadItem::MarkPaused(std::string reason) {
  if (!IsActive(state_)) return;
  state_ = DownloadState::Paused;
  note_ = std::move(reason);
  samples_.clear();
}

void DownloadItem::MarkWaiting() {
  if (IsActive(state_)) state_ = DownloadState::Waiting;
}

void DownloadItem::MarkRunning() {
  if (!IsActive(state_)) return;
  state_ = DownloadState::Running;
  note_.clear();
}

void DownloadList::SetFolder(std::filesystem::path folder) {
  if (folder == folder_) return;
  folder_ = std::move(folder);
  folder_changed_.emit();
}

std::shared_ptr<DownloadItem> DownloadList::Add(std::string source_uri) {
  auto item = std::make_shared<DownloadItem>(next_id_++, std::move(source_uri));
  items_.push_back(item);
  added_.emit(item);
  return item;
}

std::filesystem::path DownloadList::ReserveTarget(const std::string& suggested_name) {
  auto target = UniqueDownloadPath(folder_, SafeDownloadName(suggested_name), reserved_);
  reserved_.insert(target);
  return target;
}

void DownloadList::ReleaseTarget(const std::filesystem::path& target) { reserved_.erase(target); }

void DownloadList::NotifyProgress(const std::shared_ptr<DownloadItem>& item) {
  received_.emit(item);
  // Each download has its own interval, so one fast download cannot keep
  // another one's row from being refreshed.
  const auto now = DownloadItem::Clock::now();
  auto [last, first] = last_progress_.try_emplace(item->Id(), now);
  if (!first && now - last->second < kProgressInterval) return;
  last->second = now;
  changed_.emit(item);
}

void DownloadList::NotifyStateChanged(const std::shared_ptr<DownloadItem>& item) { changed_.emit(item); }

std::string FormatBytes(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < 1000ULL * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  }
  return text;
}

std::string UnannouncedLimitReason(std::uint64_t limit) {
  return "The server did not say how large the file is, and it passed " + FormatBytes(limit) +
         ": the download was stopped.";
}

}  // namespace korvela::downloads
