#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sigc++/signal.h>

#include "downloads/download_item.h"

namespace korvela::downloads {

// This run's downloads, oldest first. Windows subscribe to it; its items
// tell it of their changes themselves. Progress is passed on to
// signal_changed at most every kProgressInterval per download: every report
// makes the downloads window lay itself out and draw again while the
// transfer keeps the processor busy, and the speed shown is averaged over
// seconds anyway. State changes are passed on at once.
class DownloadList {
 public:
  static constexpr auto kProgressInterval = std::chrono::milliseconds(500);

  explicit DownloadList(std::filesystem::path folder = {}) : folder_(std::move(folder)) {}
  // Its items may outlive it (a worker's task still holds one); they then
  // tell nobody.
  ~DownloadList();
  DownloadList(const DownloadList&) = delete;
  DownloadList& operator=(const DownloadList&) = delete;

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

  using ItemSignal = sigc::signal<void(const std::shared_ptr<DownloadItem>&)>;
  ItemSignal& signal_added() { return added_; }
  ItemSignal& signal_changed() { return changed_; }
  // Every progress report, unthrottled: for what must keep pace with the
  // data (the checksum hasher), not for windows.
  ItemSignal& signal_received() { return received_; }
  sigc::signal<void()>& signal_folder_changed() { return folder_changed_; }

 private:
  friend class DownloadItem;

  // A state change, after new data when `progressed`.
  void ItemChanged(DownloadItem& item, bool progressed);
  void ItemProgressed(DownloadItem& item);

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

}  // namespace korvela::downloads
