#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sigc++/signal.h>

namespace korvela::browser {

enum class DownloadState { Running, Completed, Failed, Cancelled };

// One download of this run, as the engine reports it and the downloads dialog
// shows it. Only the GUI thread touches it.
class DownloadItem {
 public:
  using Clock = std::chrono::steady_clock;

  DownloadItem(std::uint64_t id, std::string source_uri);

  std::uint64_t Id() const { return id_; }
  const std::string& SourceUri() const { return source_uri_; }
  // Where the file ends up once complete; empty until the engine has chosen.
  const std::filesystem::path& TargetPath() const { return target_; }
  std::string FileName() const;
  DownloadState State() const { return state_; }
  const std::string& FailureReason() const { return failure_reason_; }
  std::uint64_t ReceivedBytes() const { return received_; }
  std::optional<std::uint64_t> TotalBytes() const { return total_; }
  // Fraction done, or nothing while the total is unknown.
  std::optional<double> Progress() const;
  // Recent speed, measured over the last few seconds.
  double BytesPerSecond() const;
  std::optional<std::chrono::seconds> TimeLeft() const;

  // The user's request to stop a running download.
  void Cancel();

  // The engine side.
  void SetCancelHandler(std::function<void()> handler) { cancel_handler_ = std::move(handler); }
  void SetTarget(std::filesystem::path target) { target_ = std::move(target); }
  void SetTotalBytes(std::optional<std::uint64_t> total) { total_ = total; }
  void AddReceived(std::uint64_t bytes, Clock::time_point now);
  void Complete(std::filesystem::path final_path);
  void Fail(std::string reason);
  void MarkCancelled();

 private:
  std::uint64_t id_;
  std::string source_uri_;
  std::filesystem::path target_;
  DownloadState state_ = DownloadState::Running;
  std::string failure_reason_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  std::function<void()> cancel_handler_;
};

// This run's downloads, oldest first. Windows subscribe to it; the engine
// adds items and reports their changes. Progress reports are passed on at
// most every kProgressInterval per download: every report makes the
// downloads window lay itself out and draw again while the engine's transfer
// keeps the processor busy, and the speed shown is averaged over seconds
// anyway. State changes are passed on at once.
class DownloadList {
 public:
  static constexpr auto kProgressInterval = std::chrono::milliseconds(500);

  explicit DownloadList(std::filesystem::path folder = {}) : folder_(std::move(folder)) {}

  const std::filesystem::path& Folder() const { return folder_; }
  void SetFolder(std::filesystem::path folder) { folder_ = std::move(folder); }

  // A download that receives nothing for this long has stalled: the engine
  // ends it as failed rather than leave it "Downloading" for ever. Servers
  // may pause for a while under load, so it is generous.
  static constexpr auto kDefaultStallTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds StallTimeout() const { return stall_timeout_; }
  void SetStallTimeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }

  const std::vector<std::shared_ptr<DownloadItem>>& Items() const { return items_; }

  std::shared_ptr<DownloadItem> Add(std::string source_uri);
  // Picks the target for a suggested name: safe, inside the folder, never an
  // existing file and never one that another running download will write.
  std::filesystem::path ReserveTarget(const std::string& suggested_name);
  void ReleaseTarget(const std::filesystem::path& target);

  // Called by the engine after it changed an item.
  void NotifyProgress(const std::shared_ptr<DownloadItem>& item);
  void NotifyStateChanged(const std::shared_ptr<DownloadItem>& item);

  using ItemSignal = sigc::signal<void(const std::shared_ptr<DownloadItem>&)>;
  ItemSignal& signal_added() { return added_; }
  ItemSignal& signal_changed() { return changed_; }

 private:
  std::filesystem::path folder_;
  std::chrono::milliseconds stall_timeout_ = kDefaultStallTimeout;
  std::vector<std::shared_ptr<DownloadItem>> items_;
  std::set<std::filesystem::path> reserved_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, DownloadItem::Clock::time_point> last_progress_;
  ItemSignal added_;
  ItemSignal changed_;
};

// "1.5 MB", "980 kB", "12 bytes": sizes as the dialog shows them.
std::string FormatBytes(std::uint64_t bytes);

}  // namespace korvela::browser
