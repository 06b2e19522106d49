#pragma once

#include <chrono>
#include <memory>

#include <giomm/dbusconnection.h>
#include <glibmm/error.h>

#include "media/drive_access.h"

namespace korvela::media {

// DriveAccess through UDisks2 on the system bus (or on `connection` when
// one is given: tests).
class UDisksDriveAccess : public DriveAccess {
 public:
  explicit UDisksDriveAccess(Glib::RefPtr<Gio::DBus::Connection> connection = {});
  ~UDisksDriveAccess() override;
  UDisksDriveAccess(const UDisksDriveAccess&) = delete;
  UDisksDriveAccess& operator=(const UDisksDriveAccess&) = delete;

  // How long OpenDevice waits for an answer: the password prompt is in it.
  static constexpr std::chrono::minutes kOpenTimeout{10};

  void Unmount(const std::string& block_object_path, std::function<void(AccessResult)> done) override;
  void OpenDevice(const std::string& block_object_path, int open_flags, std::function<void(OpenResult)> done) override;
  void Rescan(const std::string& block_object_path, std::function<void(AccessResult)> done) override;
  void PowerOff(const std::string& drive_object_path, std::function<void(AccessResult)> done) override;
  void Eject(const std::string& drive_object_path, std::function<void(AccessResult)> done) override;
  void Cancel() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a failed call's error means: polkit's refusals, the object gone, a
// cancelled call. The drive service's own words stay in the message.
AccessResult AccessResultOf(const Glib::Error& error);

}  // namespace korvela::media
