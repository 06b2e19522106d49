#pragma once

#include <functional>
#include <string>

#include "core/unique_fd.h"

namespace korvela::media {

// Why a call to the drive service failed, as far as the write job must
// tell the cases apart.
enum class AccessFailure {
  None,
  // polkit refused, or the user dismissed the password prompt
  // (NotAuthorized, NotAuthorizedDismissed, NotAuthorizedCanObtain).
  NotAuthorized,
  // No authentication agent is running to ask for the password.
  NoAgent,
  // Filesystem.Unmount on something that is not mounted.
  NotMounted,
  // The object is gone (the drive was pulled out).
  Gone,
  // The call was cancelled through Cancel().
  Cancelled,
  Other,
};

struct AccessResult {
  AccessFailure failure = AccessFailure::None;
  // The service's own message, for the log and for the "Other" case.
  std::string message;
  bool ok() const { return failure == AccessFailure::None; }
};

struct OpenResult {
  AccessResult result;
  // The open device; valid exactly when result.ok().
  core::UniqueFd fd;
};

// The calls the write job makes on the drive service. Each is asynchronous
// and calls `done` exactly once, on the main context that was the thread's
// default when the call was made (the GUI thread's), also after Cancel().
class DriveAccess {
 public:
  virtual ~DriveAccess() = default;

  // Filesystem.Unmount({}) on a block object with a filesystem.
  virtual void Unmount(const std::string& block_object_path, std::function<void(AccessResult)> done) = 0;
  // Block.OpenDevice("rw", {flags}) with `open_flags` the extra open(2)
  // flags (O_EXCL|O_DIRECT|O_CLOEXEC), waiting long enough for the user to
  // answer a password prompt.
  virtual void OpenDevice(const std::string& block_object_path, int open_flags,
                          std::function<void(OpenResult)> done) = 0;
  // Block.Rescan({}).
  virtual void Rescan(const std::string& block_object_path, std::function<void(AccessResult)> done) = 0;
  // Drive.PowerOff({}) and Drive.Eject({}).
  virtual void PowerOff(const std::string& drive_object_path, std::function<void(AccessResult)> done) = 0;
  virtual void Eject(const std::string& drive_object_path, std::function<void(AccessResult)> done) = 0;
  // Cancels the calls under way; their `done` is called with Cancelled (a
  // descriptor that arrives anyway is closed).
  virtual void Cancel() = 0;
};

// The user's words for a failed open ("Permission to write to the drive was
// not given.", ...).
std::string OpenFailureText(const AccessResult& result);

}  // namespace korvela::media
