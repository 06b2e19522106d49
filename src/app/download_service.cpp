#include "app/download_service.h"

#include <utility>

#include "app/item_engine_download.h"
#include "core/web_address.h"
#include "downloads/download_naming.h"

namespace korvela::app {

DownloadService::DownloadService(core::GuiPoster post, Options options)
    : engine_downloads_(std::make_shared<ListedEngineDownloads>(list_)) {
  transfer::TransferOptions transfer_options;
  transfer_options.user_agent = options.user_agent;
  transfers_ = std::make_unique<transfer::TransferManager>(*list_, post, std::move(transfer_options));
  if (options.checksum_fetch.user_agent.empty()) options.checksum_fetch.user_agent = options.user_agent;
  // A checksum is the vendor's when it came through the hosts of the
  // catalogue entry the user chose, or is shown on that entry's pages.
  verifier_ = std::make_unique<verify::DownloadVerifier>(
      *list_, std::move(post), std::move(options.checksum_fetch), options.lookup_budget,
      [this] { return catalogue_page_ ? catalogue_page_() : std::string(); });
  verifier_->UseVendorScopes(std::move(options.vendor_scopes));
  // Our own transfers hash the data as it passes; the verifier takes those
  // digests instead of reading the file again.
  verifier_->UseStreamedDigests(transfers_.get());
  // The unfinished downloads of a folder are listed as soon as it is the
  // download folder: at start-up and when the user picks another one.
  folder_watch_ = list_->signal_folder_changed().connect([this] { transfers_->RestoreUnfinished(); });
}

DownloadService::~DownloadService() {
  guard_.Revoke();
  folder_watch_.disconnect();
  // The verifier goes while the list it follows is there; the transfers'
  // workers stop before the items they report into may go.
  verifier_.reset();
  transfers_.reset();
}

bool DownloadService::MayStart(const browser::DownloadOffer& offer) {
  auto& page = pages_[offer.browser_id];
  if (page.serial != offer.page_serial) {
    page.serial = offer.page_serial;
    page.permission.UserOpenedPage();
  }
  if (offer.user_asked) page.permission.UserAsked(offer.source);
  return page.permission.MayStart(offer.source);
}

void DownloadService::Offer(browser::DownloadOffer& offer) {
  if (!MayStart(offer)) {
    ListWaiting(offer);
    return;
  }
  if (offer.engine_only) {
    offer.start_now = true;
    return;
  }
  StartTransfer(offer, nullptr);
}

std::shared_ptr<downloads::DownloadItem> DownloadService::ListCouldNotStart(const std::string& address,
                                                                            const std::string& reason) {
  // Trying again and failing again adds no second row of the same failure.
  for (const auto& listed : list_->Items()) {
    if (listed->SourceUri() == address && listed->State() == downloads::DownloadState::Failed &&
        listed->FailureReason() == reason) {
      return listed;
    }
  }
  auto item = list_->Add(address);
  downloads::DownloadItem::Batch batch(*item);
  const std::string name = core::AddressFileName(address);
  if (!name.empty()) item->SetTarget(list_->Folder() / downloads::SafeDownloadName(name));
  item->Fail(reason);
  return item;
}

// The page started this one without a click, and it has had its one
// download already: it waits in the downloads window for the user.
void DownloadService::ListWaiting(const browser::DownloadOffer& offer) {
  auto item = list_->Add(offer.source);
  downloads::DownloadItem::Batch batch(*item);
  item->SetTarget(list_->Folder() / downloads::SafeDownloadName(offer.suggested_name));
  item->MarkWaiting();
  std::weak_ptr<downloads::DownloadItem> weak_item = item;
  item->SetPermissionHandler(guard_.Guarded([this, weak_item, offer](bool allowed) {
    auto waiting = weak_item.lock();
    if (!waiting) return;
    if (!allowed) {
      waiting->MarkCancelled();
    } else if (!offer.taker_watch.Alive()) {
      waiting->Fail(kPageGoneReason);
    } else if (!offer.engine_only) {
      StartTransfer(offer, waiting);
    } else if (!offer.taker->TakeBackDownload(offer.address, std::make_shared<ItemEngineDownload>(list_, waiting))) {
      waiting->Fail(kPageGoneReason);
    }
  }));
  item->SetCancelHandler([weak_item] {
    if (auto waiting = weak_item.lock(); waiting && waiting->State() == downloads::DownloadState::Waiting) {
      waiting->MarkCancelled();
    }
  });
}

void DownloadService::StartTransfer(const browser::DownloadOffer& offer,
                                    std::shared_ptr<downloads::DownloadItem> existing) {
  transfer::TransferRequest request;
  request.address = offer.address;
  request.page_address = offer.referrer;
  request.suggested_name = offer.suggested_name;
  request.cookies = offer.cookies;
  // The transfer reads what the redirects from there say (a redirector's
  // mirrors and metalink), and goes on at the browser's address where that
  // way leads nowhere else it names.
  if (offer.source != offer.address && core::IsWebAddress(offer.source)) request.start_address = offer.source;
  // The download is judged against the vendor chosen now, also when it is
  // resumed after the user has chosen another entry or restarted.
  if (catalogue_page_) request.vendor_entry = catalogue_page_();
  // Refused before the first byte (a link that wants the browser's own
  // session or a password): the engine takes the address over, once.
  auto fallback = [list = list_, taker = offer.taker, watch = offer.taker_watch](
                      const std::string& refused, std::shared_ptr<downloads::DownloadItem> item) {
    if (!watch.Alive() || !taker->TakeBackDownload(refused, std::make_shared<ItemEngineDownload>(list, item))) {
      item->Fail(kRefusedPageGoneReason);
    }
  };
  // Listed under the address its navigation set out for; the transfer notes
  // the address of the data beside it.
  if (!existing) existing = list_->Add(offer.source);
  auto item = transfers_->Start(std::move(request), std::move(fallback), existing);
  // The page the download started from, for the checksum check.
  if (item && offer.page) item->SetPage(*offer.page);
}

}  // namespace korvela::app
