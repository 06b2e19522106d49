#pragma once

#include <filesystem>

#include <gtkmm/application.h>

#include "ui/drive_services.h"

namespace korvela::app {

// The drive services of the running program: UDisks2 on the system bus for
// the drives and the calls on them, the application's inhibitor for
// suspend and log-out, and the program's folder kept off the list of
// targets. `application` must outlive what this returns.
ui::DriveServices MakeDriveServices(Gtk::Application& application, const std::filesystem::path& program_folder);

}  // namespace korvela::app
