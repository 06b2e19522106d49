#include "app/gtk/main_window_wiring.h"

#include "toolkit/gui_thread.h"

namespace korvela::app {

WiredMainWindow::WiredMainWindow(ui::MainWindowDeps deps, verify::ChecksumFetchOptions checksum_fetch)
    : window_(std::make_unique<ui::TMiniBrowserFrm>(std::move(deps))) {
  downloads::DownloadList& downloads = window_->Browser().Downloads();
  // The list belongs to the engine's session and outlives the window, so the
  // connection goes with this object.
  show_on_start_ = downloads.signal_added().connect(
      [window = window_.get()](const std::shared_ptr<downloads::DownloadItem>&) { window->ShowDownloadsDialog(); });
  // The unfinished downloads of an earlier run were listed when the download
  // folder was set, before there was a window to tell: the downloads window
  // comes up with the main window, as it does when a download starts.
  if (!downloads.Items().empty()) {
    show_restored_ = window_->signal_show().connect([this] {
      show_restored_.disconnect();
      window_->ShowDownloadsDialog();
    });
  }
  if (checksum_fetch.user_agent.empty()) checksum_fetch.user_agent = ui::kUserAgent;
  // A checksum is the vendor's when its host is under the domain of the
  // catalogue page the user chose.
  verifier_ = std::make_unique<verify::DownloadVerifier>(
      downloads, [](std::function<void()> task) { toolkit::RunOnGuiThread(std::move(task)); },
      std::move(checksum_fetch), verify::DownloadVerifier::kDefaultLookupBudget,
      [window = window_.get()] { return window->CataloguePageAddress(); });
}

WiredMainWindow::~WiredMainWindow() {
  verifier_.reset();
  show_on_start_.disconnect();
  show_restored_.disconnect();
}

}  // namespace korvela::app
