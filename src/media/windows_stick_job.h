#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <sigc++/signal.h>

#include "core/gui_poster.h"
#include "media/drive.h"
#include "media/stick_files.h"
#include "media/write_job.h"

namespace korvela::media {

class DriveAccess;
class StickAccess;

struct WindowsStickOptions {
  StickLimits limits;
  // The download folder's private in-flight folder: install.wim is copied
  // out there to be split, and removed after.
  std::filesystem::path inflight_folder;
};

// Makes a Windows installer stick from an installer disc image: the drive
// gets a GPT with one FAT32 partition, every file of the disc's UDF tree,
// install.wim split when FAT32 cannot hold it, every file read back; then
// the partition is unmounted and the drive powered off. All through the
// drive service, as the user. Its steps run on the GUI thread, where
// Start() is called; the files are copied on a worker. Cancel() works in
// every step; the end is reported once. Destroying the job stops it.
class WindowsStickJob {
 public:
  WindowsStickJob(std::filesystem::path disc_image, Drive drive, DriveAccess& access, StickAccess& stick,
                  WindowsStickOptions options, core::GuiPoster poster = {});
  ~WindowsStickJob();
  WindowsStickJob(const WindowsStickJob&) = delete;
  WindowsStickJob& operator=(const WindowsStickJob&) = delete;

  void Start();
  void Cancel();
  bool Running() const;
  WritePhase Phase() const;
  std::vector<WritePhase> Steps() const;

  sigc::signal<void(const WriteProgress&)>& signal_progress();
  sigc::signal<void(const WriteEnd&)>& signal_end();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvela::media
