#include "support/fake_udisks_bus.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>

namespace korvela::test {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kControlPath = "/org/korvela/FakeUDisks";
constexpr const char* kControl = "org.korvela.FakeUDisks";

// Starts a program with its standard output on a pipe; the read end is
// handed back.
pid_t Spawn(const std::vector<std::string>& argv, int& out) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  out = pipe_fds[0];
  return pid;
}

// The first line the program prints, waiting at most `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.empty() || line.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

Glib::VariantBase PropertyMap(const std::map<std::string, Glib::VariantBase>& values) {
  return Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create({values.begin(), values.end()});
}

}  // namespace

FakeUDisksBus::FakeUDisksBus() {
  int bus_out = -1;
  bus_pid_ = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, bus_out);
  if (bus_pid_ < 0) {
    problem_ = "dbus-daemon could not be started";
    return;
  }
  address_ = ReadLine(bus_out, std::chrono::seconds(10));
  close(bus_out);
  if (address_.empty()) {
    problem_ = "dbus-daemon printed no address";
    return;
  }
  int fake_out = -1;
  fake_pid_ = Spawn({"/usr/bin/python3", KORVELA_FAKE_UDISKS, "--address", address_}, fake_out);
  const std::string ready = fake_pid_ > 0 ? ReadLine(fake_out, std::chrono::seconds(20)) : "";
  if (fake_out >= 0) close(fake_out);
  if (ready != "ready") {
    problem_ = "the fake UDisks2 service did not start (needs python3-gi)";
    return;
  }
  control_ = Connect();
}

FakeUDisksBus::~FakeUDisksBus() {
  if (control_) control_->close_sync();
  control_.reset();
  Stop(fake_pid_);
  Stop(bus_pid_);
}

Glib::RefPtr<Gio::DBus::Connection> FakeUDisksBus::Connect() const {
  return Gio::DBus::Connection::create_for_address_sync(
      address_, Gio::DBus::ConnectionFlags::AUTHENTICATION_CLIENT | Gio::DBus::ConnectionFlags::MESSAGE_BUS_CONNECTION);
}

Glib::VariantContainerBase FakeUDisksBus::Control(const std::string& method,
                                                  const Glib::VariantContainerBase& parameters) const {
  return control_->call_sync(kControlPath, kControl, method, parameters, kService);
}

FakeUDisksBus::Paths FakeUDisksBus::AddDrive(const std::string& name, const DriveSpec& spec) {
  using Glib::Variant;
  const std::map<std::string, Glib::VariantBase> drive = {
      {"Vendor", Variant<Glib::ustring>::create(spec.vendor)},
      {"Model", Variant<Glib::ustring>::create(spec.model)},
      {"Size", Variant<guint64>::create(spec.size)},
      {"Removable", Variant<bool>::create(spec.removable)},
      {"MediaRemovable", Variant<bool>::create(spec.removable)},
      {"ConnectionBus", Variant<Glib::ustring>::create(spec.connection_bus)},
      {"CanPowerOff", Variant<bool>::create(spec.can_power_off)},
      {"Optical", Variant<bool>::create(spec.optical)},
  };
  std::map<std::string, Glib::VariantBase> block = {
      {"Device", Variant<Glib::ustring>::create(spec.device)},
      {"DeviceNumber", Variant<guint64>::create(spec.device_number)},
      {"HintSystem", Variant<bool>::create(spec.hint_system)},
  };
  if (!spec.target.empty()) block["Target"] = Variant<Glib::ustring>::create(spec.target);
  auto reply = Control("AddDrive", Glib::VariantContainerBase::create_tuple(
                                       {Variant<Glib::ustring>::create(name), PropertyMap(drive), PropertyMap(block)}));
  Paths paths;
  paths.drive = Glib::VariantBase::cast_dynamic<Variant<Glib::DBusObjectPathString>>(reply.get_child(0)).get();
  paths.block = Glib::VariantBase::cast_dynamic<Variant<Glib::DBusObjectPathString>>(reply.get_child(1)).get();
  return paths;
}

std::string FakeUDisksBus::AddPartition(const std::string& drive, const std::string& name,
                                        const std::vector<std::string>& mount_points, std::uint64_t device_number) {
  using Glib::Variant;
  const std::map<std::string, Glib::VariantBase> block = {
      {"Device", Variant<Glib::ustring>::create("/dev/" + name)},
      {"DeviceNumber", Variant<guint64>::create(device_number)},
  };
  std::vector<Glib::ustring> points(mount_points.begin(), mount_points.end());
  auto reply = Control("AddPartition",
                       Glib::VariantContainerBase::create_tuple(
                           {Variant<Glib::DBusObjectPathString>::create(drive), Variant<Glib::ustring>::create(name),
                            PropertyMap(block), Variant<std::vector<Glib::ustring>>::create(points)}));
  return Glib::VariantBase::cast_dynamic<Variant<Glib::DBusObjectPathString>>(reply.get_child(0)).get();
}

void FakeUDisksBus::RemoveObject(const std::string& path) {
  Control("RemoveObject",
          Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::DBusObjectPathString>::create(path)}));
}

void FakeUDisksBus::SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                                const Glib::VariantBase& value) {
  using Glib::Variant;
  Control("SetProperty",
          Glib::VariantContainerBase::create_tuple(
              {Variant<Glib::DBusObjectPathString>::create(path), Variant<Glib::ustring>::create(interface),
               Variant<Glib::ustring>::create(name), Variant<Glib::VariantBase>::create(value)}));
}

void FakeUDisksBus::FailNext(const std::string& method, const std::string& error_name, const std::string& message,
                             int count) {
  using Glib::Variant;
  Control("FailNext", Glib::VariantContainerBase::create_tuple(
                          {Variant<Glib::ustring>::create(method), Variant<Glib::ustring>::create(error_name),
                           Variant<Glib::ustring>::create(message), Variant<gint32>::create(count)}));
}

void FakeUDisksBus::HoldNext(const std::string& method) {
  Control("HoldNext", Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(method)}));
}

void FakeUDisksBus::Release(const std::string& method) {
  Control("Release", Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(method)}));
}

std::vector<FakeUDisksBus::Call> FakeUDisksBus::Calls() const {
  auto reply = Control("Calls", {});
  std::vector<Call> calls;
  GVariantIter* entries = nullptr;
  g_variant_get(const_cast<GVariant*>(reply.gobj()), "(a(ssa{sv}))", &entries);
  const gchar* method = nullptr;
  const gchar* path = nullptr;
  GVariantIter* details = nullptr;
  while (g_variant_iter_loop(entries, "(&s&sa{sv})", &method, &path, &details)) {
    Call call{method, path, {}};
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(details, "{&sv}", &key, &value)) {
      call.details[key] = Glib::VariantBase(value, /*make_a_copy=*/true);
    }
    calls.push_back(std::move(call));
  }
  g_variant_iter_free(entries);
  return calls;
}

std::vector<std::string> FakeUDisksBus::CallNames() const {
  std::vector<std::string> names;
  for (const auto& call : Calls()) names.push_back(call.method);
  return names;
}

}  // namespace korvela::test
