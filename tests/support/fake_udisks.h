#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

namespace korvela::test {

// A private D-Bus daemon with the fake UDisks2 service (fake_udisks.py) on
// it, for the drive list and the write job, and for the window that shows
// them. The code under test gets a connection to this bus (Connect()), or
// the whole process takes it as its system bus (ExportAsSystemBus()).
class FakeUDisks {
 public:
  FakeUDisks();
  ~FakeUDisks();
  FakeUDisks(const FakeUDisks&) = delete;
  FakeUDisks& operator=(const FakeUDisks&) = delete;

  // False (and why) when the daemon or the fake could not be started.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  // A new connection to the private bus, for the code under test.
  Glib::RefPtr<Gio::DBus::Connection> Connect() const;
  // Sets DBUS_SYSTEM_BUS_ADDRESS to this bus. GIO reads it once, on the
  // first use of the system bus, so a process does this before that and
  // keeps this fake for its whole run.
  void ExportAsSystemBus() const;

  struct DriveSetup {
    std::string name = "sdb";
    std::string vendor = "SanDisk";
    std::string model = "Ultra";
    std::uint64_t size = 32'000'000'000;
    bool removable = true;
    bool media_removable = false;
    bool media_available = true;
    bool optical = false;
    std::string bus = "usb";
    bool can_power_off = true;
    bool hint_system = false;
    bool hint_ignore = false;
    std::string device = "/dev/sdb";
    std::uint64_t device_number = 0;
    // What OpenDevice opens: a regular file or a loop device.
    std::string target;
  };
  struct DrivePaths {
    std::string drive;
    std::string block;
  };
  // The default drive (a SanDisk Ultra of 32 GB on USB) changed by `change`.
  static DriveSetup DriveWith(const std::function<void(DriveSetup&)>& change) {
    DriveSetup setup;
    change(setup);
    return setup;
  }
  DrivePaths AddDrive(const DriveSetup& setup);
  // A partition of the drive with a filesystem, mounted where given.
  std::string AddPartition(const std::string& drive, const std::string& name,
                           const std::vector<std::string>& mount_points, std::uint64_t device_number = 0);
  void RemoveObject(const std::string& path);
  void SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                   const Glib::VariantBase& value);
  // The next `count` calls of `method` fail with this D-Bus error.
  void FailNext(const std::string& method, const std::string& error_name, const std::string& message, int count = 1);
  // The next call of `method` is answered only on Release(method).
  void HoldNext(const std::string& method);
  void Release(const std::string& method);
  void SetPowerOffRemoves(bool removes);
  // After the next Unmount of `block`, its filesystem is mounted again at
  // once, as an automounter would.
  void RemountAfterUnmount(const std::string& block);

  struct Call {
    std::string method;
    std::string path;
    std::map<std::string, Glib::VariantBase> details;
    int Flags() const;
    bool TargetOpen() const;
  };
  std::vector<Call> Calls() const;
  std::vector<std::string> CallNames() const;
  void ClearCalls() const;

  // Ends the fake service, leaving the bus: udisksd stopping.
  void StopService();

 private:
  Glib::VariantContainerBase Control(const std::string& method, const Glib::VariantContainerBase& parameters) const;

  std::string error_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t fake_ = -1;
  Glib::RefPtr<Gio::DBus::Connection> control_;
};

// Runs the default main context until `done` holds or `timeout` passes.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace korvela::test
