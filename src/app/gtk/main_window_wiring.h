#pragma once

#include <memory>

#include <sigc++/connection.h>

#include "app/download_service.h"
#include "ui/main_window.h"

namespace korvela::app {

// The main window wired to the program's downloads: its browser offers
// downloads to the service, the downloads window shows the service's list,
// and it comes up when a download starts, as a browser's download panel
// does, and with the main window when unfinished downloads of an earlier run
// are listed. The window itself knows neither; every connection made here
// ends with this object, and the service outlives it.
class WiredMainWindow {
 public:
  // `deps.browser` is to list the engine's own downloads with the service
  // (EngineLoader::NewBrowser(service.EngineDownloads())).
  WiredMainWindow(ui::MainWindowDeps deps, DownloadService& service);
  ~WiredMainWindow();
  WiredMainWindow(const WiredMainWindow&) = delete;
  WiredMainWindow& operator=(const WiredMainWindow&) = delete;

  ui::TMiniBrowserFrm& Window() { return *window_; }
  // Brings the program forward on the row of the download with this id (a
  // notification's click).
  void ShowDownload(std::uint64_t id);

 private:
  DownloadService& service_;
  // Where the catalogue's entries lead, for the ones that are images.
  core::Origins origins_;
  std::unique_ptr<ui::TMiniBrowserFrm> window_;
  sigc::connection offers_;
  sigc::connection failed_loads_;
  sigc::connection show_on_start_;
  sigc::connection show_when_idle_;
  sigc::connection show_restored_;
};

}  // namespace korvela::app
