#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

namespace korvela::test {

// A private message bus with the fake UDisks2 service (support/fake_udisks.py)
// on it, for tests of the drive list and the write. The code under test gets
// Connection(), a connection of its own to that bus; the test steers the
// fake through the calls below. Both processes end with the object.
class FakeUDisksBus {
 public:
  FakeUDisksBus();
  ~FakeUDisksBus();
  FakeUDisksBus(const FakeUDisksBus&) = delete;
  FakeUDisksBus& operator=(const FakeUDisksBus&) = delete;

  // Empty when the bus or the fake could not be started; otherwise why.
  const std::string& Problem() const { return problem_; }
  const std::string& Address() const { return address_; }
  // A new connection to the bus, for the code under test.
  Glib::RefPtr<Gio::DBus::Connection> Connect() const;

  struct DriveSpec {
    std::string vendor = "SanDisk";
    std::string model = "Ultra";
    std::uint64_t size = 32'000'000'000ULL;
    // What OpenDevice opens: a regular file or a loop device.
    std::string target;
    std::string device = "/dev/sdx";
    std::uint64_t device_number = 0;
    bool removable = true;
    std::string connection_bus = "usb";
    bool can_power_off = true;
    bool hint_system = false;
    bool optical = false;
  };
  struct Paths {
    std::string drive;
    std::string block;
  };
  Paths AddDrive(const std::string& name, const DriveSpec& spec);
  // A partition of the drive with a filesystem mounted at `mount_points`.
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

  struct Call {
    std::string method;
    std::string path;
    std::map<std::string, Glib::VariantBase> details;
  };
  std::vector<Call> Calls() const;
  // The names of the calls, in order: "Unmount", "OpenDevice", ...
  std::vector<std::string> CallNames() const;

 private:
  Glib::VariantContainerBase Control(const std::string& method, const Glib::VariantContainerBase& parameters) const;

  std::string problem_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t fake_pid_ = -1;
  Glib::RefPtr<Gio::DBus::Connection> control_;
};

}  // namespace korvela::test
