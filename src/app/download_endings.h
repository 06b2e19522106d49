#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sigc++/connection.h>

#include "downloads/download_list.h"

namespace korvela::app {

// What the desktop is told when a download ends.
struct DownloadEnding {
  std::uint64_t id = 0;  // the download's, for the row to bring forward
  std::string title;     // "Download finished", "Download failed"
  std::string body;      // "debian-12.8.0-amd64-netinst.iso: SHA-256 verified"
};

// The words for a download that has just ended: finished with its checksum's
// verdict, or failed for good with its reason. Nothing for any other stage.
std::optional<DownloadEnding> EndingOf(const downloads::DownloadItem& item);

// Follows a list and reports each download's ending once, as it happens:
// not the steps before it, not a download that had ended before it was
// followed (those of an earlier run), and not again when its row changes
// afterwards.
class DownloadEndings {
 public:
  DownloadEndings(downloads::DownloadList& list, std::function<void(const DownloadEnding&)> report);
  ~DownloadEndings();
  DownloadEndings(const DownloadEndings&) = delete;
  DownloadEndings& operator=(const DownloadEndings&) = delete;

 private:
  void Seen(const downloads::DownloadItem& item);

  std::function<void(const DownloadEnding&)> report_;
  // Whether each download known here had ended when last seen.
  std::map<std::uint64_t, bool> ended_;
  sigc::connection added_;
  sigc::connection changed_;
};

// Holds the session's inhibitor while any download of the list runs, as the
// write to a drive does, so that suspend waits for it; released when none
// runs. `inhibit` takes it and gives what releases it.
class DownloadSuspendGuard {
 public:
  using Inhibit = std::function<std::function<void()>()>;
  DownloadSuspendGuard(downloads::DownloadList& list, Inhibit inhibit);
  ~DownloadSuspendGuard();
  DownloadSuspendGuard(const DownloadSuspendGuard&) = delete;
  DownloadSuspendGuard& operator=(const DownloadSuspendGuard&) = delete;

  bool Held() const { return static_cast<bool>(release_); }

 private:
  void Update();

  downloads::DownloadList& list_;
  Inhibit inhibit_;
  std::function<void()> release_;
  sigc::connection added_;
  sigc::connection changed_;
};

}  // namespace korvela::app
