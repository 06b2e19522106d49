#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <sigc++/connection.h>

#include "core/gui_poster.h"
#include "core/receiver_guard.h"
#include "core/vendor_scope.h"
#include "downloads/downloads.h"
#include "verify/checksum_fetch.h"
#include "verify/checksum_lookup.h"
#include "verify/growing_file_hasher.h"
#include "verify/growing_signature_check.h"
#include "verify/lookup_pool.h"
#include "verify/pinned_keys.h"
#include "verify/streamed_digests.h"

namespace korvela::verify {

// Checks every download of a list against its vendor's published checksum
// and signature.
// While a download runs, a hasher follows the file the engine writes, so the
// digest is ready right after the last byte, and the published checksum is
// looked for on a worker thread as soon as the file's name and the page it
// came from are known (in a small pool of workers). When both are in, the
// item gets its SHA-256 and verdict, and the list tells its windows. A
// worker that fails (out of threads or memory) gives "not found" or "could
// not be computed", never a verdict that waits for ever. A signature over
// the image itself that the lookup finds while the download runs is checked
// as the data arrives, on a worker that follows the file. A checksum in
// another algorithm than SHA-256, and a signature over the image found only
// later, need the whole file: it is read once more for them, on a worker,
// before the verdict. The verdict tells whether the checksum is the vendor's (see
// LookupRequest::vendor).
//
// The model is touched only on the thread that owns it (the GUI thread):
// workers hand their results to `post`, which must run the task it is given
// on that thread, from any thread. Going away stops every worker; results
// still on their way are then dropped.
class DownloadVerifier {
 public:
  // The address of the catalogue entry the user last chose, asked when a
  // download is first seen, unless the item knows its entry already (a
  // restored download: DownloadItem::VendorEntry). That entry's vendor
  // scope (UseVendorScopes) tells whose checksums are the vendor's; an entry
  // without one counts its own host and pages alone. Without an entry only
  // the hosts that a pinned key vouches for are the vendor's.
  using CataloguePage = std::function<std::string()>;

  static constexpr std::chrono::seconds kDefaultLookupBudget{120};

  DownloadVerifier(downloads::DownloadList& list, core::GuiPoster post, verify::ChecksumFetchOptions fetch,
                   std::chrono::seconds lookup_budget = kDefaultLookupBudget, CataloguePage catalogue_page = {});
  ~DownloadVerifier();
  DownloadVerifier(const DownloadVerifier&) = delete;
  DownloadVerifier& operator=(const DownloadVerifier&) = delete;

  // The digests that the program's own transfers compute as their data
  // passes: their downloads are not read again to be hashed, and an
  // algorithm the lookup finds is asked of the transfer while it runs.
  // Must outlive this object; null for none.
  void UseStreamedDigests(verify::StreamedDigests* digests) { streamed_ = digests; }

  // The catalogue's vendors (catalogue::VendorScopes), by entry address.
  void UseVendorScopes(std::vector<core::VendorScope> scopes) { scopes_ = std::move(scopes); }

 private:
  struct Job;
  struct Extra;

  void on_received(const std::shared_ptr<downloads::DownloadItem>& item);
  void on_changed(const std::shared_ptr<downloads::DownloadItem>& item);
  Job& JobFor(const std::shared_ptr<downloads::DownloadItem>& item);
  void Follow(Job& job);
  void StartLookup(Job& job);
  void FinishHashing(Job& job);
  // Whether the download's own transfer hashes its data.
  bool Streamed(const Job& job) const;
  void Conclude(Job& job);
  void Drop(std::uint64_t id);
  void OnHashed(std::uint64_t id, verify::FileHashResult result);
  void OnLookedUp(std::uint64_t id, verify::LookupResult result);
  void StartExtra(Job& job);
  void StartSignatureCheck(Job& job);
  void FollowSignature(Job& job);
  void OnStreamedSignature(std::uint64_t id, std::uint64_t generation, verify::GrowingSignatureResult result);
  std::optional<verify::SignatureResult> StreamedSignatureOf(const Job& job) const;
  void OnExtra(std::uint64_t id, Extra extra);
  void NoWorker(std::uint64_t id);
  core::VendorScope ScopeOf(const std::string& entry) const;

  downloads::DownloadList& list_;
  core::GuiPoster post_;
  verify::ChecksumFetchOptions fetch_;
  std::chrono::seconds lookup_budget_;
  CataloguePage catalogue_page_;
  std::vector<core::VendorScope> scopes_;
  verify::StreamedDigests* streamed_ = nullptr;
  // The pinned signing keys, shared with the workers; null when no key
  // folder was given.
  std::shared_ptr<const verify::KeyFolders> keys_;
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  // Tasks posted by workers check this before they touch anything; revoked
  // first thing when the verifier goes.
  core::ReceiverGuard guard_;
  sigc::connection received_connection_;
  sigc::connection changed_connection_;
  verify::LookupPool pool_;
};

}  // namespace korvela::verify
