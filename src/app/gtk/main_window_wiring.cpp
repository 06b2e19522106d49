#include "app/gtk/main_window_wiring.h"

#include <glibmm/main.h>
#include "catalogue/catalogue_table.h"

namespace korvela::app {
namespace {

ui::MainWindowDeps WithDownloads(ui::MainWindowDeps deps, DownloadService& service) {
  deps.downloads = service.SharedList();
  return deps;
}

}  // namespace

WiredMainWindow::WiredMainWindow(ui::MainWindowDeps deps, DownloadService& service)
    : service_(service),
      origins_(deps.origins),
      window_(std::make_unique<ui::TMiniBrowserFrm>(WithDownloads(std::move(deps), service))) {
  offers_ = window_->Browser().signal_download_offered().connect(
      [&service](browser::DownloadOffer& offer) { service.Offer(offer); });
  // A checksum is the vendor's when its host is under the domain of the
  // catalogue page the user chose in this window.
  service.SetCataloguePage([window = window_.get()] { return window->CataloguePageAddress(); });
  // A catalogue entry that leads straight to an image is a download: when
  // its server cannot be reached, the downloads window says it could not
  // start, beside the page that says why.
  failed_loads_ = window_->Browser().signal_load_failed().connect([this, &service](const browser::FailedLoad& failed) {
    if (!catalogue::PointsStraightAtImage(failed.start, origins_)) return;
    service.ListCouldNotStart(failed.start, "The download could not start: " + failed.title + ". " + failed.cause);
  });
  downloads::DownloadList& downloads = service.List();
  // The window comes up once the GUI thread is free again: a download is
  // listed right before its transfer starts, and building the window first
  // would hold the transfer's first request back by as long.
  show_on_start_ = downloads.signal_added().connect([this](const std::shared_ptr<downloads::DownloadItem>&) {
    if (show_when_idle_.connected()) return;
    show_when_idle_ = Glib::signal_idle().connect([window = window_.get()] {
      window->ShowDownloadsDialog();
      return false;
    });
  });
  // The unfinished downloads of an earlier run were listed when the download
  // folder was set, before there was a window to tell: the downloads window
  // comes up with the main window, as it does when a download starts.
  if (!downloads.Items().empty()) {
    show_restored_ = window_->signal_show().connect([this] {
      show_restored_.disconnect();
      window_->ShowDownloadsDialog();
    });
  }
}

void WiredMainWindow::ShowDownload(std::uint64_t id) {
  window_->present();
  window_->ShowDownloadsDialog();
  auto* dialog = window_->DownloadsWindow();
  if (!dialog) return;
  dialog->present();
  if (auto* row = dialog->RowFor(id)) row->grab_focus();
}

WiredMainWindow::~WiredMainWindow() {
  offers_.disconnect();
  failed_loads_.disconnect();
  show_on_start_.disconnect();
  show_when_idle_.disconnect();
  show_restored_.disconnect();
  service_.SetCataloguePage({});
}

}  // namespace korvela::app
