#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <gtkmm/application.h>

#include "app/download_endings.h"
#include "downloads/download_list.h"
#include "media/write_job.h"

namespace korvela::app {

// What the desktop hears of the program's downloads: a notification when one
// ends while none of the program's windows is in front (its verdict, or why
// it failed), which brings the program forward on that download's row when
// clicked; and the session's inhibitor while any download runs, so that
// suspend waits for it. Everything ends with this object.
class DesktopNotices {
 public:
  struct Hooks {
    // Whether one of the program's windows is the one the user works in.
    std::function<bool()> in_front;
    // Brings the program forward on the row of the download with this id.
    std::function<void(std::uint64_t)> show_download;
    // Brings the program forward (a notification that is not a download's).
    std::function<void()> show_program;
  };

  // The action a notification's click activates, with the download's id.
  static constexpr const char* kShowDownloadAction = "show-download";
  static constexpr const char* kShowProgramAction = "show-program";

  DesktopNotices(Gtk::Application& application, downloads::DownloadList& list, Hooks hooks);
  ~DesktopNotices();
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  // A notification of the program's own (the end of a write), under the same
  // rule: only when no window of the program is in front. `id` names it, so
  // that a newer one with the same id replaces it.
  void Notify(const std::string& id, const std::string& title, const std::string& body,
              std::optional<std::uint64_t> download = std::nullopt);
  // The end of a write to a drive: written and verified, failed with the
  // reason, or stopped.
  void NotifyWriteEnd(const media::WriteEnd& end);

 private:
  Gtk::Application& application_;
  Hooks hooks_;
  std::unique_ptr<DownloadEndings> endings_;
  std::unique_ptr<DownloadSuspendGuard> suspend_guard_;
};

// Whether one of the program's windows is the active one.
bool AnyWindowInFront();

}  // namespace korvela::app
