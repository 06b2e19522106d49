#include "app/gtk/main_window_wiring.h"

#include <glibmm/main.h>

namespace korvela::app {
namespace {

ui::MainWindowDeps WithDownloads(ui::MainWindowDeps deps, DownloadService& service) {
  deps.downloads = service.SharedList();
  return deps;
}

}  // namespace

WiredMainWindow::WiredMainWindow(ui::MainWindowDeps deps, DownloadService& service)
    : service_(service), window_(std::make_unique<ui::TMiniBrowserFrm>(WithDownloads(std::move(deps), service))) {
  offers_ = window_->Browser().signal_download_offered().connect(
      [&service](browser::DownloadOffer& offer) { service.Offer(offer); });
  // A checksum is the vendor's when its host is under the domain of the
  // catalogue page the user chose in this window.
  service.SetCataloguePage([window = window_.get()] { return window->CataloguePageAddress(); });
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

WiredMainWindow::~WiredMainWindow() {
  offers_.disconnect();
  show_on_start_.disconnect();
  show_when_idle_.disconnect();
  show_restored_.disconnect();
  service_.SetCataloguePage({});
}

}  // namespace korvela::app
