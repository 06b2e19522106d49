#include "media/udisks_drive_access.h"

namespace korvela::media {

struct UDisksDriveAccess::State {};

UDisksDriveAccess::UDisksDriveAccess(Glib::RefPtr<Gio::DBus::Connection>) : state_(std::make_shared<State>()) {}
UDisksDriveAccess::~UDisksDriveAccess() = default;
void UDisksDriveAccess::Unmount(const std::string&, std::function<void(AccessResult)> done) {
  done({AccessFailure::Other, "not built yet"});
}
void UDisksDriveAccess::OpenDevice(const std::string&, int, std::function<void(OpenResult)> done) {
  done({{AccessFailure::Other, "not built yet"}, {}});
}
void UDisksDriveAccess::Rescan(const std::string&, std::function<void(AccessResult)> done) { done({}); }
void UDisksDriveAccess::PowerOff(const std::string&, std::function<void(AccessResult)> done) { done({}); }
void UDisksDriveAccess::Eject(const std::string&, std::function<void(AccessResult)> done) { done({}); }
void UDisksDriveAccess::Cancel() {}

std::string OpenFailureText(const AccessResult& result) { return result.message; }

}  // namespace korvela::media
