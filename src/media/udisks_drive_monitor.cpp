#include "media/udisks_drive_monitor.h"

namespace korvela::media {

// A first body so that the window can be built against the interface; the
// real one follows.
struct UDisksDriveMonitor::State {
  sigc::signal<void()> changed;
};

UDisksDriveMonitor::UDisksDriveMonitor() : state_(std::make_shared<State>()) {}
UDisksDriveMonitor::~UDisksDriveMonitor() = default;
void UDisksDriveMonitor::Start(Glib::RefPtr<Gio::DBus::Connection>) {}
bool UDisksDriveMonitor::Ready() const { return true; }
std::vector<Drive> UDisksDriveMonitor::Drives() const { return {}; }
std::optional<Drive> UDisksDriveMonitor::Find(const std::string&) const { return std::nullopt; }
sigc::signal<void()>& UDisksDriveMonitor::signal_changed() { return state_->changed; }
std::string UDisksDriveMonitor::Problem() const { return {}; }
void UDisksDriveMonitor::ExcludeDrivesHolding(const std::vector<std::filesystem::path>&) {}

}  // namespace korvela::media
