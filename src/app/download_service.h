#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <sigc++/connection.h>

#include "browser/download_offer.h"
#include "core/gui_poster.h"
#include "core/receiver_guard.h"
#include "downloads/download_list.h"
#include "downloads/download_permission.h"
#include "transfer/transfer_manager.h"
#include "verify/checksum_fetch.h"
#include "verify/download_verifier.h"

namespace korvela::app {

// The program's downloads, owned by the application rather than by a
// browser or a window: the list, the transfers that fill it and the
// verifier that checks what they bring. Browsers offer downloads to it
// (Offer); it applies the rule of which downloads a page may start by
// itself, starts the program's own transfer, lists a download that waits for
// the user, and hands back to the browser what only the engine can fetch.
// Windows show the list and outlive nothing of it.
//
// Made once at start-up, before the first window; everything runs on the GUI
// thread, to which `post` hands the workers' results.
class DownloadService {
 public:
  struct Options {
    // Every request of the program's own, transfers and checksum lookups,
    // goes with the browser's user agent.
    std::string user_agent;
    // The checksum lookups' settings (trusted authorities, key folders);
    // their user agent is the one above unless it names one.
    verify::ChecksumFetchOptions checksum_fetch;
    std::chrono::seconds lookup_budget = verify::DownloadVerifier::kDefaultLookupBudget;
    // Who each catalogue entry's vendor is (catalogue::VendorScopes).
    std::vector<core::VendorScope> vendor_scopes;
  };

  DownloadService(core::GuiPoster post, Options options);
  // Stops the verifier's and the transfers' workers; parts and state files
  // stay for the next start.
  ~DownloadService();
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  downloads::DownloadList& List() { return *list_; }
  // The list for the windows (ui::MainWindowDeps::downloads).
  const std::shared_ptr<downloads::DownloadList>& SharedList() const { return list_; }
  // Where a browser lists what its engine downloads by itself
  // (EngineLoader::NewBrowser); it holds the list, so that a download still
  // running when the service goes has somewhere to report to.
  const std::shared_ptr<browser::EngineDownloads>& EngineDownloads() const { return engine_downloads_; }
  transfer::TransferManager& Transfers() { return *transfers_; }

  // The address of the catalogue page the user last chose, asked when a
  // download is first seen (see verify::DownloadVerifier::CataloguePage).
  void SetCataloguePage(std::function<std::string()> catalogue_page) { catalogue_page_ = std::move(catalogue_page); }

  // A browser's offer (browser::WebBrowser::signal_download_offered). An
  // engine-only offer is answered in it before this returns.
  void Offer(browser::DownloadOffer& offer);

  // Lists a download of `address` that could not start (its server could
  // not be reached), failed with `reason`, so that the downloads window says
  // so. The same failure of the same address is listed once.
  std::shared_ptr<downloads::DownloadItem> ListCouldNotStart(const std::string& address, const std::string& reason);

  static constexpr const char* kPageGoneReason = "The page that started the download is gone.";
  static constexpr const char* kRefusedPageGoneReason =
      "The server refused the download, and the page that started it is gone.";

 private:
  // What a page started by itself is counted against: the page the user
  // last opened in each browser.
  struct PageCount {
    std::uint64_t serial = 0;
    downloads::DownloadPermission permission;
  };

  bool MayStart(const browser::DownloadOffer& offer);
  void StartTransfer(const browser::DownloadOffer& offer, std::shared_ptr<downloads::DownloadItem> existing);
  void ListWaiting(const browser::DownloadOffer& offer);

  std::shared_ptr<downloads::DownloadList> list_ = std::make_shared<downloads::DownloadList>();
  std::shared_ptr<browser::EngineDownloads> engine_downloads_;
  std::function<std::string()> catalogue_page_;
  std::map<std::uint64_t, PageCount> pages_;
  std::unique_ptr<transfer::TransferManager> transfers_;
  std::unique_ptr<verify::DownloadVerifier> verifier_;
  sigc::connection folder_watch_;
  core::ReceiverGuard guard_;
};

}  // namespace korvela::app
