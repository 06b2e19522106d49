#include "media/udisks_drive_monitor.h"

#include <glib.h>

#include <algorithm>
#include <set>

#include <giomm/asyncresult.h>
#include <giomm/dbuserrorutils.h>

#include "media/drive_holding.h"
#include "media/udisks_objects.h"

namespace korvela::media {
namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

}  // namespace

struct UDisksDriveMonitor::State : std::enable_shared_from_this<State> {
  Glib::RefPtr<Gio::DBus::Connection> connection;
  std::vector<guint> subscriptions;
  UDisksObjects objects;
  // Signals that arrive while the objects are being fetched are already in
  // the answer: they are passed over until it comes.
  bool fetching = false;
  bool ready = false;
  std::string problem;
  std::set<std::uint64_t> excluded_devices;
  std::vector<DriveEntry> entries;
  std::vector<Drive> listed;
  sigc::signal<void()> changed;

  ~State() {
    if (connection) {
      for (const guint id : subscriptions) connection->signal_unsubscribe(id);
    }
  }

  void Connected(Glib::RefPtr<Gio::DBus::Connection> bus) {
    connection = std::move(bus);
    std::weak_ptr<State> weak = weak_from_this();
    auto on_signal = [weak](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
                            const Glib::ustring& interface, const Glib::ustring& member,
                            const Glib::VariantContainerBase& parameters) {
      if (auto state = weak.lock()) state->OnSignal(path, interface, member, parameters);
    };
    subscriptions.push_back(
        connection->signal_subscribe(on_signal, kUDisksName, kObjectManager, "InterfacesAdded", kUDisksRoot));
    subscriptions.push_back(
        connection->signal_subscribe(on_signal, kUDisksName, kObjectManager, "InterfacesRemoved", kUDisksRoot));
    subscriptions.push_back(connection->signal_subscribe(on_signal, kUDisksName, kProperties, "PropertiesChanged"));
    subscriptions.push_back(connection->signal_subscribe(on_signal, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                         "NameOwnerChanged", "/org/freedesktop/DBus", kUDisksName));
    Fetch();
  }

  void Fetch() {
    fetching = true;
    std::weak_ptr<State> weak = weak_from_this();
    connection->call(
        kUDisksRoot, kObjectManager, "GetManagedObjects", Glib::VariantContainerBase(),
        [weak, bus = connection](const Glib::RefPtr<Gio::AsyncResult>& result) {
          auto state = weak.lock();
          if (!state) return;
          try {
            Glib::VariantContainerBase reply = bus->call_finish(result);
            state->objects = ParseManagedObjects(reply.get_child(0));
            state->problem.clear();
          } catch (const Glib::Error& error) {
            state->objects.clear();
            state->problem = ProblemText(error);
          }
          state->fetching = false;
          state->ready = true;
          state->Update(true);
        },
        kUDisksName);
  }

  static std::string ProblemText(const Glib::Error& error) {
    const std::string remote = RemoteErrorName(error);
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return "The drive service (UDisks2) is not running, so no drive can be listed.";
    }
    Glib::Error copy = error;
    Gio::DBus::ErrorUtils::strip_remote_error(copy);
    return "The drive service (UDisks2) did not answer: " + std::string(copy.what());
  }

  void OnSignal(const Glib::ustring& path, const Glib::ustring& interface, const Glib::ustring& member,
                Glib::VariantContainerBase parameters) {
    if (member == "NameOwnerChanged") {
      if (!parameters.is_of_type(Glib::VariantType("(sss)"))) return;
      const GVariant* tuple = parameters.gobj();
      const char* owner = nullptr;
      g_variant_get_child(const_cast<GVariant*>(tuple), 2, "&s", &owner);
      if (owner == nullptr || *owner == '\0') {
        objects.clear();
        problem = "The drive service (UDisks2) has stopped.";
        Update(true);
      } else {
        Fetch();
      }
      return;
    }
    if (fetching || !ready) return;
    if (member == "InterfacesAdded" && parameters.is_of_type(Glib::VariantType("(oa{sa{sv}})"))) {
      const std::string object =
          Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(parameters.get_child(0)).get();
      for (auto& [name, properties] : ParseInterfaces(parameters.get_child(1))) {
        objects[object][name] = std::move(properties);
      }
    } else if (member == "InterfacesRemoved" && parameters.is_of_type(Glib::VariantType("(oas)"))) {
      const std::string object =
          Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::DBusObjectPathString>>(parameters.get_child(0)).get();
      const auto found = objects.find(object);
      if (found == objects.end()) return;
      const auto names =
          Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(parameters.get_child(1)).get();
      for (const auto& name : names) found->second.erase(name);
      if (found->second.empty()) objects.erase(found);
    } else if (interface == kProperties && member == "PropertiesChanged" &&
               parameters.is_of_type(Glib::VariantType("(sa{sv}as)"))) {
      const auto found = objects.find(path);
      if (found == objects.end()) return;
      const std::string name =
          Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(parameters.get_child(0)).get();
      const auto target = found->second.find(name);
      if (target == found->second.end()) return;
      for (auto& [property, value] : ParseProperties(parameters.get_child(1))) target->second[property] = value;
      const auto invalidated =
          Glib::VariantBase::cast_dynamic<Glib::Variant<std::vector<Glib::ustring>>>(parameters.get_child(2)).get();
      for (const auto& property : invalidated) target->second.erase(property);
    } else {
      return;
    }
    Update(false);
  }

  // Recomputes the drives and tells the listeners when anything they see
  // changed (always after a fetch, which the first list waits for).
  void Update(bool always) {
    std::vector<DriveEntry> now = DrivesOf(objects);
    const std::set<std::string> excluded = DrivesWithDevices(objects, excluded_devices);
    std::vector<Drive> now_listed;
    for (const DriveEntry& entry : now) {
      if (IsWritableTarget(entry.facts) && !excluded.contains(entry.drive.object_path)) {
        now_listed.push_back(entry.drive);
      }
    }
    const bool same_entries = std::equal(now.begin(), now.end(), entries.begin(), entries.end(),
                                         [](const DriveEntry& a, const DriveEntry& b) { return a.drive == b.drive; });
    const bool differs = !same_entries || now_listed != listed;
    entries = std::move(now);
    listed = std::move(now_listed);
    if (always || differs) changed.emit();
  }
};

UDisksDriveMonitor::UDisksDriveMonitor() : state_(std::make_shared<State>()) {}
UDisksDriveMonitor::~UDisksDriveMonitor() = default;

void UDisksDriveMonitor::Start(Glib::RefPtr<Gio::DBus::Connection> connection) {
  if (connection) {
    state_->Connected(std::move(connection));
    return;
  }
  std::weak_ptr<State> weak = state_;
  Gio::DBus::Connection::get(Gio::DBus::BusType::SYSTEM, [weak](const Glib::RefPtr<Gio::AsyncResult>& result) {
    auto state = weak.lock();
    if (!state) return;
    try {
      state->Connected(Gio::DBus::Connection::get_finish(result));
    } catch (const Glib::Error& error) {
      state->problem = "The system bus cannot be reached, so no drive can be listed: " + std::string(error.what());
      state->ready = true;
      state->Update(true);
    }
  });
}

bool UDisksDriveMonitor::Ready() const { return state_->ready; }

std::vector<Drive> UDisksDriveMonitor::Drives() const { return state_->listed; }

std::optional<Drive> UDisksDriveMonitor::Find(const std::string& drive_object_path) const {
  for (const DriveEntry& entry : state_->entries) {
    if (entry.drive.object_path == drive_object_path) return entry.drive;
  }
  return std::nullopt;
}

sigc::signal<void()>& UDisksDriveMonitor::signal_changed() { return state_->changed; }

std::string UDisksDriveMonitor::Problem() const { return state_->problem; }

void UDisksDriveMonitor::ExcludeDrivesHolding(const std::vector<std::filesystem::path>& paths) {
  std::set<std::uint64_t> devices;
  for (const auto& path : paths) devices.merge(DevicesHolding(path));
  state_->excluded_devices = std::move(devices);
  state_->Update(false);
}

}  // namespace korvela::media
