#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <giomm/dbusconnection.h>
#include <giomm/dbusproxy.h>

#include "media/drive_monitor.h"

namespace korvela::media {

// The drives UDisks2 knows, read from its ObjectManager on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS is honoured, which is how the tests give it a bus
// of their own) and followed through InterfacesAdded, InterfacesRemoved and
// PropertiesChanged. Everything happens on the main context that was the
// thread's default when Start() was called; Start() returns at once and the
// first list arrives with signal_changed().
class UDisksDriveMonitor : public DriveMonitor {
 public:
  UDisksDriveMonitor();
  ~UDisksDriveMonitor() override;
  UDisksDriveMonitor(const UDisksDriveMonitor&) = delete;
  UDisksDriveMonitor& operator=(const UDisksDriveMonitor&) = delete;

  // Connects to the system bus and asks for the objects. With `connection`
  // set, uses that bus instead (tests).
  void Start(Glib::RefPtr<Gio::DBus::Connection> connection = {});
  // True once the first answer (the objects or an error) has arrived.
  bool Ready() const;

  std::vector<Drive> Drives() const override;
  std::optional<Drive> Find(const std::string& drive_object_path) const override;
  sigc::signal<void()>& signal_changed() override;
  std::string Problem() const override;
  void ExcludeDrivesHolding(const std::vector<std::filesystem::path>& paths) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvela::media
