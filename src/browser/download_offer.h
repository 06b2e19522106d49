#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/receiver_guard.h"
#include "browser/engine_download.h"
#include "downloads/page_snapshot.h"

namespace korvela::browser {

// What the engine does with a download that the program hands back to it:
// what only the engine can fetch (a form's POST, a password it holds, a
// blob: or data: address, a server that refused the program's own request).
class DownloadTaker {
 public:
  virtual ~DownloadTaker() = default;
  // Fetches `address` and reports to `report`; false, with nothing done,
  // when there is no page left to fetch it from.
  virtual bool TakeBackDownload(const std::string& address, std::shared_ptr<EngineDownload> report) = 0;
};

// A response the engine will not show, offered as a download to the
// program, which decides whether it starts, waits for the user, or goes back
// to the engine. The offer is made once everything the program's own request
// needs is known: the cookies and the page.
struct DownloadOffer {
  std::string address;   // where the data is, after the engine's redirects
  std::string source;    // the address the navigation set out for, before them
  std::string referrer;  // the page the Referer names (browser::ReferrerFor); empty for none
  // The session's cookies that go with the request, as lines of a Netscape
  // cookie file (see transfer::TransferRequest); none for an engine-only offer.
  std::vector<std::string> cookies;
  std::string suggested_name;  // the server's or page's name for the file
  // The page shown when the download started, for the checksum lookup;
  // nothing for an engine-only offer, whose download reads it itself.
  std::optional<downloads::PageSnapshot> page;
  // The user asked for it (a click in the page, the catalogue): it always
  // starts. Otherwise a page may start one download by itself; see
  // downloads::DownloadPermission.
  bool user_asked = false;
  // Which browser, and which page the user last opened in it: what a page
  // started by itself is counted against.
  std::uint64_t browser_id = 0;
  std::uint64_t page_serial = 0;
  // Only the engine can fetch it; the answer says whether it does so now.
  bool engine_only = false;
  // Who offered it, while it is there.
  DownloadTaker* taker = nullptr;
  core::ReceiverWatch taker_watch;

  // The answer to an engine-only offer, given before the signal returns:
  // the engine starts the download now. Otherwise it drops the response
  // (the download waits for the user, and comes back through the taker).
  bool start_now = false;
};

}  // namespace korvela::browser
