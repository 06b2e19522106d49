#include "support/fake_udisks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <giomm/init.h>
#include <glibmm/main.h>

namespace korvela::test {
namespace {

using Options = std::map<Glib::ustring, Glib::VariantBase>;
constexpr const char* kControlPath = "/org/korvela/FakeUDisks";
constexpr const char* kControlInterface = "org.korvela.FakeUDisks";

// Starts `argv` with its standard output on a pipe; returns the pid and the
// pipe's reading end.
std::pair<pid_t, int> Spawn(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// The first line the program writes, waiting up to `timeout`.
std::string FirstLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

template <typename T>
Glib::VariantBase V(const T& value) {
  return Glib::Variant<T>::create(value);
}

}  // namespace

FakeUDisks::FakeUDisks() {
  Gio::init();
  auto [daemon, daemon_out] = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  daemon_ = daemon;
  if (daemon_ < 0) {
    error_ = "dbus-daemon could not be started";
    return;
  }
  address_ = FirstLine(daemon_out, std::chrono::seconds(10));
  ::close(daemon_out);
  if (address_.empty()) {
    error_ = "dbus-daemon gave no address (is the dbus package installed?)";
    return;
  }
  auto [fake, fake_out] = Spawn({"/usr/bin/python3", KORVELA_FAKE_UDISKS_SCRIPT, "--address", address_});
  fake_ = fake;
  const std::string ready = fake_ > 0 ? FirstLine(fake_out, std::chrono::seconds(20)) : std::string();
  if (fake_out >= 0) ::close(fake_out);
  if (ready != "ready") {
    error_ = "the fake UDisks2 service did not start (python3-gi missing?)";
    return;
  }
  control_ = Connect();
}

FakeUDisks::~FakeUDisks() {
  if (control_) control_->close_sync();
  Stop(fake_);
  Stop(daemon_);
}

Glib::RefPtr<Gio::DBus::Connection> FakeUDisks::Connect() const {
  return Gio::DBus::Connection::create_for_address_sync(
      address_, Gio::DBus::ConnectionFlags::AUTHENTICATION_CLIENT | Gio::DBus::ConnectionFlags::MESSAGE_BUS_CONNECTION);
}

void FakeUDisks::ExportAsSystemBus() const { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1); }

Glib::VariantContainerBase FakeUDisks::Control(const std::string& method,
                                               const Glib::VariantContainerBase& parameters) const {
  return control_->call_sync(kControlPath, kControlInterface, method, parameters, "org.freedesktop.UDisks2");
}

FakeUDisks::DrivePaths FakeUDisks::AddDrive(const DriveSetup& setup) {
  const Options drive = {
      {"Vendor", V<Glib::ustring>(setup.vendor)},
      {"Model", V<Glib::ustring>(setup.model)},
      {"Size", V<guint64>(setup.size)},
      {"Removable", V<bool>(setup.removable)},
      {"MediaRemovable", V<bool>(setup.media_removable)},
      {"MediaAvailable", V<bool>(setup.media_available)},
      {"Optical", V<bool>(setup.optical)},
      {"ConnectionBus", V<Glib::ustring>(setup.bus)},
      {"CanPowerOff", V<bool>(setup.can_power_off)},
  };
  const Options block = {
      {"Device", V<Glib::ustring>(setup.device)}, {"DeviceNumber", V<guint64>(setup.device_number)},
      {"HintSystem", V<bool>(setup.hint_system)}, {"HintIgnore", V<bool>(setup.hint_ignore)},
      {"Target", V<Glib::ustring>(setup.target)},
  };
  auto reply = Control("AddDrive", Glib::VariantContainerBase::create_tuple(
                                       {V<Glib::ustring>(setup.name), V<Options>(drive), V<Options>(block)}));
  DrivePaths paths;
  paths.drive = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(reply.get_child(0)).get();
  paths.block = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(reply.get_child(1)).get();
  return paths;
}

std::string FakeUDisks::AddPartition(const std::string& drive, const std::string& name,
                                     const std::vector<std::string>& mount_points, std::uint64_t device_number) {
  const Options block = {{"DeviceNumber", V<guint64>(device_number)}};
  std::vector<Glib::ustring> points(mount_points.begin(), mount_points.end());
  auto reply =
      Control("AddPartition",
              Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::DBusObjectPathString>::create(drive),
                                                        V<Glib::ustring>(name), V<Options>(block), V(points)}));
  return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(reply.get_child(0)).get();
}

void FakeUDisks::RemoveObject(const std::string& path) {
  Control("RemoveObject",
          Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::DBusObjectPathString>::create(path)));
}

void FakeUDisks::SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                             const Glib::VariantBase& value) {
  Control("SetProperty", Glib::VariantContainerBase::create_tuple(
                             {Glib::Variant<Glib::DBusObjectPathString>::create(path), V<Glib::ustring>(interface),
                              V<Glib::ustring>(name), Glib::Variant<Glib::VariantBase>::create(value)}));
}

void FakeUDisks::FailNext(const std::string& method, const std::string& error_name, const std::string& message,
                          int count) {
  Control("FailNext", Glib::VariantContainerBase::create_tuple({V<Glib::ustring>(method), V<Glib::ustring>(error_name),
                                                                V<Glib::ustring>(message), V<gint32>(count)}));
}

void FakeUDisks::HoldNext(const std::string& method) {
  Control("HoldNext", Glib::VariantContainerBase::create_tuple(V<Glib::ustring>(method)));
}

void FakeUDisks::Release(const std::string& method) {
  Control("Release", Glib::VariantContainerBase::create_tuple(V<Glib::ustring>(method)));
}

void FakeUDisks::SetPowerOffRemoves(bool removes) {
  Control("SetPowerOffRemoves", Glib::VariantContainerBase::create_tuple(V<bool>(removes)));
}

void FakeUDisks::RemountAfterUnmount(const std::string& block) {
  Control("RemountAfterUnmount",
          Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::DBusObjectPathString>::create(block)));
}

std::vector<FakeUDisks::Call> FakeUDisks::Calls() const {
  auto reply = Control("Calls", Glib::VariantContainerBase());
  std::vector<Call> calls;
  auto list = Glib::VariantBase::cast_dynamic<Glib::VariantContainerBase>(reply.get_child(0));
  for (gsize i = 0; i < list.get_n_children(); ++i) {
    auto entry = Glib::VariantBase::cast_dynamic<Glib::VariantContainerBase>(list.get_child(i));
    Call call;
    call.method = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(entry.get_child(0)).get();
    call.path = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(entry.get_child(1)).get();
    const auto details = Glib::VariantBase::cast_dynamic<Glib::Variant<Options>>(entry.get_child(2)).get();
    for (const auto& [key, value] : details) call.details[key] = value;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> FakeUDisks::CallNames() const {
  std::vector<std::string> names;
  for (const Call& call : Calls()) names.push_back(call.method);
  return names;
}

void FakeUDisks::ClearCalls() const { Control("ClearCalls", Glib::VariantContainerBase()); }

void FakeUDisks::StopService() { Stop(fake_); }

int FakeUDisks::Call::Flags() const {
  const auto found = details.find("flags");
  if (found == details.end()) return -1;
  return Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(found->second).get();
}

bool FakeUDisks::Call::TargetOpen() const {
  const auto found = details.find("target_open");
  return found != details.end() && Glib::VariantBase::cast_dynamic<Glib::Variant<bool>>(found->second).get();
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto context = Glib::MainContext::get_default();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!context->iteration(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace korvela::test
