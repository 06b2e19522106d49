#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/window.h>

#include "media/drive_access.h"
#include "media/drive_monitor.h"
#include "media/stick_access.h"
#include "media/stick_files.h"
#include "media/write_job.h"
#include "media/write_service.h"

namespace korvela::ui {

// What the window "Write to USB drive" needs from outside: the drives and
// the calls on them (UDisks2 on the system bus in the program, the fake
// service's bus in tests) and the session's inhibitor.
struct DriveServices {
  std::shared_ptr<media::DriveMonitor> monitor;
  std::shared_ptr<media::DriveAccess> access;
  // A drive access of its own for each drive of a write to several at once,
  // so that cancelling one drive's call leaves the others' alone. Empty:
  // one drive at a time.
  std::function<std::shared_ptr<media::DriveAccess>()> make_access;
  // Keeps the session from suspending or logging out while `window` writes
  // a drive; the result undoes it. Empty: nothing is inhibited.
  std::function<std::function<void()>(Gtk::Window& window, const std::string& reason)> inhibit;
  // Tells the desktop that a write ended (a notification while no window of
  // the program is in front). Empty: nobody is told.
  std::function<void(const media::WriteEnd& end)> write_ended;
  // Paths whose drives are never offered, besides the image itself and the
  // download folder: the program's own folder.
  std::vector<std::filesystem::path> protected_paths;
  // The write job's settings; the defaults are the program's.
  media::WriteOptions write_options;
  // The program's writes, which outlive the window. Null: the window keeps
  // its writes itself and they end with it.
  media::WriteService* writes = nullptr;
  // The calls that make a Windows installer stick. Null: a Windows disc is
  // refused, as one that cannot be copied byte for byte.
  std::shared_ptr<media::StickAccess> stick;
  // The Windows stick's limits; the defaults are FAT32's.
  media::StickLimits stick_limits;
};

}  // namespace korvela::ui
