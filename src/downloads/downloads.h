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

#include "downloads/checksum_check.h"

namespace korvela::downloads {

// Running: data is coming or the transfer is about to reconnect. Paused: the
// user (or a fault that the user can mend, such as a full disk) stopped it
// and its data is kept for Resume. Waiting: a page started it without the
// user's click, and it waits for "Allow" or "Block".
enum class DownloadState { Running, Paused, Waiting, Completed, Failed, Cancelled };

// The page that was shown when a download started, as far as a published
// checksum may be read from it.
struct PageSnapshot {
  std::string address;
  std::string text;                // what the page shows, as plain text
  std::vector<std::string> links;  // the absolute addresses it links to
};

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
  // The time left at the recent speed, at most kMaxTimeLeft: an absurd
  // announced size or a crawl gives that, not a number that overflows.
  static constexpr std::chrono::seconds kMaxTimeLeft = std::chrono::hours(24 * 365);
  std::optional<std::chrono::seconds> TimeLeft() const;

  // The user's requests. Cancel stops a running, paused or waiting download
  // and removes its data; Pause keeps the data for Resume; Allow and Block
  // answer a download that waits for permission.
  void Cancel();
  void Pause();
  void Resume();
  void Allow();
  void Block();
  bool CanPause() const { return state_ == DownloadState::Running && static_cast<bool>(pause_handler_); }
  bool CanResume() const { return state_ == DownloadState::Paused && static_cast<bool>(resume_handler_); }
  // A download whose data belongs to someone else (another window of the
  // program writes it) offers no Cancel.
  bool CanCancel() const {
    return (state_ == DownloadState::Running || state_ == DownloadState::Paused || state_ == DownloadState::Waiting) &&
           static_cast<bool>(cancel_handler_);
  }

  // A line on what the transfer does now ("Reconnecting (try 3)...") or why
  // it is paused; empty when there is nothing to add to the state.
  const std::string& Note() const { return note_; }
  // Grows every time the data starts over from its first byte, so that
  // whoever follows the file knows to start again too.
  std::uint64_t DataGeneration() const { return data_generation_; }

  // What the checksum check reads: the name the server or page gave the
  // file (before it was made safe and unique), the address it came from
  // after redirects, the file the engine writes while it runs, and the page
  // where it started (nothing until the engine has read it).
  const std::string& SuggestedName() const { return suggested_name_; }
  const std::string& ResponseUri() const { return response_uri_; }
  const std::filesystem::path& WritingPath() const { return writing_path_; }
  const std::optional<PageSnapshot>& Page() const { return page_; }
  // What it finds: the file's SHA-256 (empty until known) and the verdict.
  const std::string& Sha256() const { return sha256_; }
  const ChecksumCheck& Checksum() const { return checksum_; }
  void SetSha256(std::string sha256) { sha256_ = std::move(sha256); }
  void SetChecksum(ChecksumCheck check) { checksum_ = std::move(check); }

  // The engine side.
  void SetCancelHandler(std::function<void()> handler) { cancel_handler_ = std::move(handler); }
  void SetPauseHandler(std::function<void()> handler) { pause_handler_ = std::move(handler); }
  void SetResumeHandler(std::function<void()> handler) { resume_handler_ = std::move(handler); }
  void SetPermissionHandler(std::function<void(bool allowed)> handler) { permission_handler_ = std::move(handler); }
  void SetNote(std::string note) { note_ = std::move(note); }
  // The data is to be had from byte `offset` on: the bytes before are kept
  // (a resumed download), or there are none (offset 0, starting over).
  void RestartAt(std::uint64_t offset);
  void SetTarget(std::filesystem::path target) { target_ = std::move(target); }
  void SetTotalBytes(std::optional<std::uint64_t> total) { total_ = total; }
  void SetSuggestedName(std::string name) { suggested_name_ = std::move(name); }
  void SetResponseUri(std::string uri) { response_uri_ = std::move(uri); }
  void SetWritingPath(std::filesystem::path path) { writing_path_ = std::move(path); }
  void SetPage(PageSnapshot page) { page_ = std::move(page); }
  void AddReceived(std::uint64_t bytes, Clock::time_point now);
  void Complete(std::filesystem::path final_path);
  void Fail(std::string reason);
  void MarkCancelled();
  void MarkPaused(std::string reason = {});
  void MarkWaiting();
  void MarkRunning();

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
  std::function<void()> pause_handler_;
  std::function<void()> resume_handler_;
  std::function<void(bool)> permission_handler_;
  std::string note_;
  std::uint64_t data_generation_ = 0;
  std::string suggested_name_;
  std::string response_uri_;
  std::filesystem::path writing_path_;
  std::optional<PageSnapshot> page_;
  std::string sha256_;
  ChecksumCheck checksum_;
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
  // New downloads go to the new folder; the ones already running stay where
  // they are.
  void SetFolder(std::filesystem::path folder);

  // A download that receives nothing for this long has stalled: the engine
  // ends it as failed rather than leave it "Downloading" for ever. Servers
  // may pause for a while under load, so it is generous.
  static constexpr auto kDefaultStallTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds StallTimeout() const { return stall_timeout_; }
  void SetStallTimeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }

  // A download whose size the server does not announce is stopped at this
  // size, so that an endless answer cannot fill the disk unnoticed.
  static constexpr std::uint64_t kDefaultUnannouncedLimit = 64ULL << 30;
  std::uint64_t UnannouncedLimit() const { return unannounced_limit_; }
  void SetUnannouncedLimit(std::uint64_t bytes) { unannounced_limit_ = bytes; }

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
  // Every progress report, unthrottled: for what must keep pace with the
  // data (the checksum hasher), not for windows.
  ItemSignal& signal_received() { return received_; }
  sigc::signal<void()>& signal_folder_changed() { return folder_changed_; }

 private:
  std::filesystem::path folder_;
  std::chrono::milliseconds stall_timeout_ = kDefaultStallTimeout;
  std::uint64_t unannounced_limit_ = kDefaultUnannouncedLimit;
  std::vector<std::shared_ptr<DownloadItem>> items_;
  std::set<std::filesystem::path> reserved_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, DownloadItem::Clock::time_point> last_progress_;
  ItemSignal added_;
  ItemSignal changed_;
  ItemSignal received_;
  sigc::signal<void()> folder_changed_;
};

// "1.5 MB", "980 kB", "12 bytes": sizes as the dialog shows them.
std::string FormatBytes(std::uint64_t bytes);

// Why a download without an announced size was stopped at `limit`.
std::string UnannouncedLimitReason(std::uint64_t limit);

}  // namespace korvela::downloads
