#include "media/udisks_objects.h"

#include <gio/gio.h>
#include <glib.h>

namespace korvela::media {
namespace {

// GLib's getters take a non-const pointer even where they only read.
GVariant* Raw(const Glib::VariantBase& value) { return const_cast<GVariant*>(value.gobj()); }

const Glib::VariantBase* Find(const UDisksInterfaces& interfaces, const char* interface, const char* name) {
  const auto found = interfaces.find(interface);
  if (found == interfaces.end()) return nullptr;
  const auto property = found->second.find(name);
  return property == found->second.end() ? nullptr : &property->second;
}

bool Bool(const UDisksInterfaces& interfaces, const char* interface, const char* name) {
  const Glib::VariantBase* value = Find(interfaces, interface, name);
  return value != nullptr && g_variant_is_of_type(Raw(*value), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(Raw(*value));
}

std::uint64_t Uint64(const UDisksInterfaces& interfaces, const char* interface, const char* name) {
  const Glib::VariantBase* value = Find(interfaces, interface, name);
  if (value == nullptr || !g_variant_is_of_type(Raw(*value), G_VARIANT_TYPE_UINT64)) return 0;
  return g_variant_get_uint64(Raw(*value));
}

// A string, an object path or a byte string ("ay" with its final zero).
std::string Text(const UDisksInterfaces& interfaces, const char* interface, const char* name) {
  const Glib::VariantBase* value = Find(interfaces, interface, name);
  if (value == nullptr) return {};
  if (g_variant_is_of_type(Raw(*value), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(Raw(*value), G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(Raw(*value), nullptr);
  }
  if (g_variant_is_of_type(Raw(*value), G_VARIANT_TYPE_BYTESTRING)) {
    return g_variant_get_bytestring(Raw(*value));
  }
  return {};
}

bool Mounted(const UDisksInterfaces& interfaces) {
  const Glib::VariantBase* value = Find(interfaces, kFilesystemInterface, "MountPoints");
  return value != nullptr && g_variant_is_container(Raw(*value)) && g_variant_n_children(Raw(*value)) > 0;
}

}  // namespace

std::vector<DriveEntry> DrivesOf(const UDisksObjects& objects) {
  std::vector<DriveEntry> entries;
  for (const auto& [path, interfaces] : objects) {
    if (!interfaces.contains(kDriveInterface)) continue;
    DriveEntry entry;
    Drive& drive = entry.drive;
    drive.object_path = path;
    drive.vendor = Text(interfaces, kDriveInterface, "Vendor");
    drive.model = Text(interfaces, kDriveInterface, "Model");
    drive.size = Uint64(interfaces, kDriveInterface, "Size");
    drive.can_power_off = Bool(interfaces, kDriveInterface, "CanPowerOff");
    DriveFacts& facts = entry.facts;
    facts.removable = Bool(interfaces, kDriveInterface, "Removable");
    facts.media_removable = Bool(interfaces, kDriveInterface, "MediaRemovable");
    facts.connection_bus = Text(interfaces, kDriveInterface, "ConnectionBus");
    facts.media_available = Bool(interfaces, kDriveInterface, "MediaAvailable");
    drive.media_available = facts.media_available;
    facts.optical = Bool(interfaces, kDriveInterface, "Optical");
    facts.size = drive.size;
    for (const auto& [block_path, block] : objects) {
      if (!block.contains(kBlockInterface) || Text(block, kBlockInterface, "Drive") != path) continue;
      if (Mounted(block)) drive.mounted_filesystems.push_back(block_path);
      if (block.contains(kPartitionInterface) || facts.has_whole_disk_block) continue;
      facts.has_whole_disk_block = true;
      facts.hint_system = Bool(block, kBlockInterface, "HintSystem");
      facts.hint_ignore = Bool(block, kBlockInterface, "HintIgnore");
      drive.block_object_path = block_path;
      drive.device_number = Uint64(block, kBlockInterface, "DeviceNumber");
      drive.device = Text(block, kBlockInterface, "PreferredDevice");
      if (drive.device.empty()) drive.device = Text(block, kBlockInterface, "Device");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::set<std::string> DrivesWithDevices(const UDisksObjects& objects, const std::set<std::uint64_t>& devices) {
  std::set<std::string> drives;
  for (const auto& [path, interfaces] : objects) {
    if (!interfaces.contains(kBlockInterface) ||
        !devices.contains(Uint64(interfaces, kBlockInterface, "DeviceNumber"))) {
      continue;
    }
    std::string drive = Text(interfaces, kBlockInterface, "Drive");
    // An unlocked encrypted volume has no drive of its own: its backing
    // device has.
    const std::string backing = Text(interfaces, kBlockInterface, "CryptoBackingDevice");
    if ((drive.empty() || drive == "/") && !backing.empty() && backing != "/") {
      const auto found = objects.find(backing);
      if (found != objects.end()) drive = Text(found->second, kBlockInterface, "Drive");
    }
    if (!drive.empty() && drive != "/") drives.insert(drive);
  }
  return drives;
}

std::string RemoteErrorName(const Glib::Error& error) {
  gchar* name = g_dbus_error_get_remote_error(error.gobj());
  std::string remote = name != nullptr ? name : "";
  g_free(name);
  return remote;
}

UDisksProperties ParseProperties(const Glib::VariantBase& properties) {
  UDisksProperties parsed;
  if (!Raw(properties) || !g_variant_is_of_type(Raw(properties), G_VARIANT_TYPE_VARDICT)) return parsed;
  GVariantIter iter;
  g_variant_iter_init(&iter, Raw(properties));
  const char* name = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) parsed[name] = Glib::VariantBase(value, false);
  return parsed;
}

UDisksInterfaces ParseInterfaces(const Glib::VariantBase& interfaces) {
  UDisksInterfaces parsed;
  if (!Raw(interfaces) || !g_variant_is_of_type(Raw(interfaces), G_VARIANT_TYPE("a{sa{sv}}"))) return parsed;
  GVariantIter iter;
  g_variant_iter_init(&iter, Raw(interfaces));
  const char* name = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &properties)) {
    parsed[name] = ParseProperties(Glib::VariantBase(properties, false));
  }
  return parsed;
}

UDisksObjects ParseManagedObjects(const Glib::VariantBase& objects) {
  UDisksObjects parsed;
  if (!Raw(objects) || !g_variant_is_of_type(Raw(objects), G_VARIANT_TYPE("a{oa{sa{sv}}}"))) return parsed;
  GVariantIter iter;
  g_variant_iter_init(&iter, Raw(objects));
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    parsed[path] = ParseInterfaces(Glib::VariantBase(interfaces, false));
  }
  return parsed;
}

}  // namespace korvela::media
