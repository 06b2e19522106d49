#pragma once

#include <memory>

#include <sigc++/connection.h>

#include "verify/download_verifier.h"
#include "ui/main_window.h"
#include "verify/checksum_fetch.h"

namespace korvela::app {

// The main window with the services the program wires around it: every
// download is checked against its vendor's published SHA-256, and the
// downloads window comes up when a download starts, as a browser's download
// panel does, and with the main window when unfinished downloads of an
// earlier run are listed. The window itself knows neither.
class WiredMainWindow {
 public:
  // The checksum files are fetched with the browser's user agent unless
  // `checksum_fetch` names one; tests trust their own authority through it.
  explicit WiredMainWindow(ui::MainWindowDeps deps, verify::ChecksumFetchOptions checksum_fetch = {});
  ~WiredMainWindow();
  WiredMainWindow(const WiredMainWindow&) = delete;
  WiredMainWindow& operator=(const WiredMainWindow&) = delete;

  ui::TMiniBrowserFrm& Window() { return *window_; }

 private:
  std::unique_ptr<ui::TMiniBrowserFrm> window_;
  // Declared after the window: it goes first, while the list it follows is
  // still there.
  std::unique_ptr<verify::DownloadVerifier> verifier_;
  sigc::connection show_on_start_;
  sigc::connection show_restored_;
};

}  // namespace korvela::app
