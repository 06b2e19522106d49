#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/vendor_scope.h"
#include "verify/checksum_fetch.h"
#include "verify/digest.h"
#include "verify/signature_check.h"

namespace korvela::verify {

struct KeyRing;

// What is known of a finished (or running) download when its published
// checksum is looked for.
struct LookupRequest {
  // The address the file came from, after redirects.
  std::string download_address;
  // The names the file goes by: the name the server gave it, or where it
  // gave none the names in its addresses. Entries are matched against
  // these, not against the name it was saved under.
  std::vector<std::string> names;
  // The page where the download started: its address, its text and the
  // absolute addresses of its links.
  std::string page_address;
  std::string page_text;
  std::vector<std::string> page_links;
  // The address the page linked, before redirects took the download to a
  // mirror; empty or equal to download_address when there were none.
  std::string primary_address;
  // When set, the checksum file's signature and the image's detached
  // signature are looked for too, and the former is checked against these
  // keys.
  const KeyRing* keys = nullptr;
  // The vendor of the catalogue entry the download came from: a checksum is
  // the vendor's when it came only through the vendor's hosts (or those of
  // a pinned key that vouches for the download), or when it is shown on one
  // of the vendor's download pages. Empty: only the keys' hosts are.
  core::VendorScope vendor{};
};

// A signature found for the download and what it says.
struct SignatureFinding {
  std::string address;  // where it was found; the checksum file itself when clear-signed
  bool clear_signed = false;
  SignatureResult result;
};

struct LookupResult {
  bool found = false;
  // The published values for the file (lower case), first the one to
  // show; usually one.
  std::vector<std::string> expected;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  // Where they were found: the page's address or the checksum file's.
  std::string source;
  // The address that served them, after redirects.
  std::string served_from;
  // Every address the answer came through, from the one asked for to
  // served_from.
  std::vector<std::string> served_through;
  // Whether they come from the vendor: shown on one of its download pages,
  // served through its hosts alone, or in a list with a good signature by a
  // key that vouches for this download.
  bool from_vendor = false;
  // The signature of the checksum file, when one was found.
  std::optional<SignatureFinding> list_signature;
  // A detached signature over the image itself, fetched but not yet
  // checked: that needs the whole file.
  std::string image_signature_address;
  std::string image_signature;
  // Every address fetched, in order, and why each was not used.
  struct Attempt {
    std::string address;
    FetchedText::Status status = FetchedText::Status::Unreachable;
    std::string note;
  };
  std::vector<Attempt> attempts;
};

// No lookup fetches more than this many addresses, however the page, the
// redirects and the folder index are laid out. The last
// kSignatureLookupFetches of them are kept for the signatures of what was
// found, so that a layout with many checksum files cannot leave none.
inline constexpr std::size_t kMaxLookupFetches = 40;
inline constexpr std::size_t kSignatureLookupFetches = 8;

// Looks for the file's published checksum: first on the page, then in the
// checksum files of ChecksumSourcesFor(), then beside the address the page
// linked, then in the checksum files that the folders' index pages list,
// and last in WeakBesideSources() of both addresses; the vendor's hosts are
// asked first at each step. The first checksum that is the vendor's ends the
// search; one that is not (a mirror's own file, a page that is not the
// vendor's) is kept only until the vendor's is found, whatever the vendor's
// says, so a mirror cannot answer for the vendor. With keys given, a list's
// signature is checked as it is found, and then the image's own signature
// is looked for (see LookupRequest::keys). A host that cannot be reached is
// not asked again, and no new fetch starts once `budget` has passed or a
// stop is requested. Blocks: run it on a worker thread. Never throws: a
// lookup that fails on the way (the fetcher throws, memory runs out) has
// found nothing, and its last attempt says why.
LookupResult LookUpPublishedChecksum(const LookupRequest& request, TextFetcher& fetcher, std::stop_token stop = {},
                                     std::chrono::seconds budget = std::chrono::seconds(120));

enum class ChecksumOutcome { Verified, Mismatch, NotFound };

// The verdict for a file whose digest in the lookup's algorithm is `actual`.
ChecksumOutcome Judge(const LookupResult& lookup, const std::string& actual);

}  // namespace korvela::verify
