#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glibmm/error.h>
#include <glibmm/variant.h>

#include "media/drive.h"
#include "media/drive_filter.h"

namespace korvela::media {

// UDisks2's objects as the ObjectManager hands them out: object path ->
// interface -> property -> value. Kept up to date by the monitor; read here.
using UDisksProperties = std::map<std::string, Glib::VariantBase>;
using UDisksInterfaces = std::map<std::string, UDisksProperties>;
using UDisksObjects = std::map<std::string, UDisksInterfaces>;

inline constexpr const char* kUDisksName = "org.freedesktop.UDisks2";
inline constexpr const char* kUDisksRoot = "/org/freedesktop/UDisks2";
inline constexpr const char* kDriveInterface = "org.freedesktop.UDisks2.Drive";
inline constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
inline constexpr const char* kPartitionInterface = "org.freedesktop.UDisks2.Partition";
inline constexpr const char* kFilesystemInterface = "org.freedesktop.UDisks2.Filesystem";

// Every drive of the objects, with what the filter needs, in object path
// order.
struct DriveEntry {
  Drive drive;
  DriveFacts facts;
};
std::vector<DriveEntry> DrivesOf(const UDisksObjects& objects);

// The object paths of the drives whose block devices (or whose encrypted
// volumes' backing devices) have one of these device numbers.
std::set<std::string> DrivesWithDevices(const UDisksObjects& objects, const std::set<std::uint64_t>& devices);

// The D-Bus name of a remote error ("org.freedesktop.UDisks2.Error.NotAuthorized"),
// empty for a local one. (giomm's ErrorUtils::get_remote_error leaks the name.)
std::string RemoteErrorName(const Glib::Error& error);

// The a{oa{sa{sv}}} of GetManagedObjects and InterfacesAdded's a{sa{sv}}.
UDisksObjects ParseManagedObjects(const Glib::VariantBase& objects);
UDisksInterfaces ParseInterfaces(const Glib::VariantBase& interfaces);
UDisksProperties ParseProperties(const Glib::VariantBase& properties);

}  // namespace korvela::media
