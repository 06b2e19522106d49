#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/signal.h>

#include "media/drive.h"

namespace korvela::media {

// The drives an image may be written to, kept up to date while the
// program runs. Lives on the GUI thread: Drives() and the signal are used
// there only.
class DriveMonitor {
 public:
  virtual ~DriveMonitor() = default;

  // The writable drives now, in a stable order (by object path), without
  // those ExcludeDrivesHolding() named.
  virtual std::vector<Drive> Drives() const = 0;
  // The drive with this object path, when it is still present (also one
  // that is excluded or no longer writable: the write job follows its own
  // target with this).
  virtual std::optional<Drive> Find(const std::string& drive_object_path) const = 0;
  // Emitted whenever the list or a listed drive changed: a drive plugged in
  // or pulled out, media inserted, a filesystem mounted.
  virtual sigc::signal<void()>& signal_changed() = 0;
  // Empty while the drive service answers; otherwise why no drive can be
  // listed, in words for the user ("The drive service (UDisks2) is not
  // available: ...").
  virtual std::string Problem() const = 0;

  // Never lists the drives that hold one of these paths: the image being
  // written, the download folder, the program itself. Replaces the previous
  // list. A path that does not exist is passed over.
  virtual void ExcludeDrivesHolding(const std::vector<std::filesystem::path>& paths) = 0;
};

}  // namespace korvela::media
