#include "app/gtk/drive_services_wiring.h"

#include "media/udisks_drive_access.h"
#include "media/udisks_drive_monitor.h"
#include "media/udisks_stick_access.h"

namespace korvela::app {

ui::DriveServices MakeDriveServices(Gtk::Application& application, const std::filesystem::path& program_folder) {
  ui::DriveServices services;
  auto monitor = std::make_shared<media::UDisksDriveMonitor>();
  monitor->Start();
  services.monitor = monitor;
  services.access = std::make_shared<media::UDisksDriveAccess>();
  services.stick = std::make_shared<media::UDisksStickAccess>();
  services.make_access = [] { return std::make_shared<media::UDisksDriveAccess>(); };
  services.inhibit = [&application](Gtk::Window& window, const std::string& reason) -> std::function<void()> {
    // Without a session manager to ask there is nothing to undo (cookie 0).
    const guint cookie = application.inhibit(
        window, Gtk::Application::InhibitFlags::LOGOUT | Gtk::Application::InhibitFlags::SUSPEND, reason);
    if (cookie == 0) return {};
    return [&application, cookie] { application.uninhibit(cookie); };
  };
  services.protected_paths = {program_folder};
  return services;
}

}  // namespace korvela::app
