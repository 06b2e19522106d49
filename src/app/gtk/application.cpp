#include "app/gtk/application.h"

#include <glib-unix.h>
#include <gtkmm/application.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/download_service.h"
#include "app/gtk/drive_services_wiring.h"
#include "app/gtk/resources.h"
#include "app/gtk/main_window_wiring.h"
#include "app/gtk/runtime_missing_dialog.h"
#include "app/gtk/update_hand_over.h"
#include "browser/gtk/download_folder.h"
#include "browser/gtk/engine_loader.h"
#include "core/exe_paths.h"
#include "core/origins.h"
#include "media/write_service.h"
#include "theme/gtk/adw_dark_style.h"
#include "transfer/download_folder_setting.h"
#include "theme/theme_preference.h"
#include "toolkit/gtk_desktop.h"
#include "toolkit/gui_thread.h"
#include "ui/main_window.h"
#include "ui/renderer_choice.h"
#include "ui/style_sheet.h"

namespace korvela::app {
namespace {

constexpr const char* kApplicationId = "com.halvorsoft.KorvelaDownloader";

// A termination request from the session closes the main window the
// ordinary way, so the browser profile is written out as on a normal close.
// A drive being written is stopped after its current block first, and the
// terminal is told what that left on it.
gboolean OnTerminationSignal(gpointer window) {
  if (auto* frm = static_cast<std::unique_ptr<WiredMainWindow>*>(window); frm && *frm) {
    (*frm)->Window().WriteQuitGuard().CloseForTermination(
        [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int Run(const RunOptions& options) {
  RegisterResources();
  const std::string executable = options.executable_path.value_or(core::ExecutablePath());
  if (const std::string problem = core::ExecutablePathProblem(executable); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    ShowMessageBeforeStart("Korvela Downloader", problem);
    return 1;
  }
  const core::Origins& origins = options.origins;

  // The application object comes first so that the toolkit's C++ layer is
  // ready for a message before any window. It is non-unique: a restart must
  // be able to start a second instance while this one closes.
  auto app = Gtk::Application::create(kApplicationId, Gio::Application::Flags::NON_UNIQUE);

  // The look is chosen before the engine and any window: libadwaita is
  // initialised here and its style manager told which scheme to draw.
  theme::AdwDarkStyle dark_style;
  const theme::ThemeState theme = theme::LoadThemePreference(core::FolderOf(executable), dark_style);

  browser::EngineLoader GlobalLoader(browser::EngineLoaderConfig{
      core::FolderOf(executable), core::BrowserDataFolder(executable), core::RuntimePageAddress(origins),
      core::RuntimeDownloadSectionAddress(origins), nullptr});
  RuntimeMissingDialog runtime_prompt;
  GlobalLoader.Start(runtime_prompt);
  if (GlobalLoader.ExitRequested()) return 0;

  toolkit::GtkDesktop desktop;
  // The downloads belong to the program, not to a window: the service is
  // made before the first one and goes after the last. The vendors' signing
  // keys ship beside the program.
  const std::string program_folder = core::FolderOf(executable);
  DownloadService::Options download_options;
  download_options.user_agent = ui::kUserAgent;
  download_options.checksum_fetch.key_folders = {std::filesystem::path(program_folder) / "keys"};
  DownloadService downloads(toolkit::GuiThreadPoster(), std::move(download_options));
  // The writes to drives belong to the program too: a write goes on whichever
  // window goes, and the program stays while one runs.
  media::WriteService writes(toolkit::GuiThreadPoster());
  // The session is held off too, for as long as any drive is written,
  // whichever window shows it (the write window's own inhibitor goes with
  // it).
  guint write_inhibit = 0;
  writes.signal_busy_changed().connect([application = app.get(), &write_inhibit](bool busy) {
    if (busy) {
      application->hold();
      write_inhibit = gtk_application_inhibit(
          application->gobj(), nullptr,
          static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_LOGOUT | GTK_APPLICATION_INHIBIT_SUSPEND),
          "Writing an image to a USB drive");
    } else {
      if (write_inhibit != 0) gtk_application_uninhibit(application->gobj(), std::exchange(write_inhibit, 0));
      application->release();
    }
  });
  std::unique_ptr<WiredMainWindow> MiniBrowserFrm;
  app->signal_activate().connect([&] {
    // Before the first window is realized: its renderer is created then.
    ui::ChooseRendererForDisplay();
    ui::InstallStyleSheet();
    ui::MainWindowDeps deps;
    deps.loader = &GlobalLoader;
    deps.browser = GlobalLoader.NewBrowser(downloads.EngineDownloads());
    // The folder the user chose last time, else the desktop's download folder.
    downloads.List().SetFolder(
        transfer::ReadDownloadFolderSetting(program_folder).value_or(browser::DefaultDownloadFolder()));
    deps.save_download_folder = [program_folder](const std::filesystem::path& folder) {
      return transfer::WriteDownloadFolderSetting(program_folder, folder);
    };
    deps.desktop = &desktop;
    deps.origins = origins;
    deps.theme = theme;
    deps.start_update_check = MakeUpdateStarter(origins, core::FolderOf(executable));
    // The application outlives the window and what it made for it.
    deps.drive_services = [application = app.get(), program_folder] {
      return MakeDriveServices(*application, program_folder);
    };
    deps.writes = &writes;
    MiniBrowserFrm = std::make_unique<WiredMainWindow>(std::move(deps), downloads);
    // Ctrl+Q closes the main window as File > close does, asking first
    // while a drive is written.
    app->set_accels_for_action("win.close", {"<Primary>q"});
    desktop.SetParent(&MiniBrowserFrm->Window());
    app->add_window(MiniBrowserFrm->Window());
    MiniBrowserFrm->Window().present();
  });
  const guint term_source = g_unix_signal_add(SIGTERM, OnTerminationSignal, &MiniBrowserFrm);
  const guint int_source = g_unix_signal_add(SIGINT, OnTerminationSignal, &MiniBrowserFrm);
  app->run();
  g_source_remove(term_source);
  g_source_remove(int_source);
  // Shutdown: the window and its browser go before the loader.
  MiniBrowserFrm.reset();
  return 0;
}

}  // namespace korvela::app
