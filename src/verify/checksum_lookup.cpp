#include "verify/checksum_lookup.h"

#include <glib.h>

#include <algorithm>
#include <set>

#include "core/web_address.h"
#include "verify/checksum_sources.h"
#include "verify/checksum_text.h"
#include "verify/pinned_keys.h"
#include "verify/sha256.h"
#include "verify/vendor_hosts.h"

namespace korvela::verify {
namespace {

// One lookup's fetches: each address at most once, none to a host that
// could not be reached, none past the deadline, the stop or the cap. The
// search for checksums stops short of the cap by the fetches kept for
// signatures.
class Fetches {
 public:
  Fetches(TextFetcher& fetcher, LookupResult& result, std::stop_token stop, std::chrono::seconds budget)
      : fetcher_(fetcher),
        result_(result),
        stop_(std::move(stop)),
        deadline_(std::chrono::steady_clock::now() + budget) {}

  bool Exhausted() const { return ExhaustedFor(kMaxLookupFetches - kSignatureLookupFetches); }
  bool ExhaustedForSignatures() const { return ExhaustedFor(kMaxLookupFetches); }

  // The body of a 2xx answer, or nothing; *hops are then the addresses it
  // came through, the last one the address that answered.
  std::optional<std::string> Get(const std::string& address, std::vector<std::string>* hops = nullptr) {
    return GetWithin(address, kMaxLookupFetches - kSignatureLookupFetches, hops);
  }
  std::optional<std::string> GetSignature(const std::string& address) {
    return GetWithin(address, kMaxLookupFetches, nullptr);
  }

  void NoteLast(std::string note) {
    if (!result_.attempts.empty()) result_.attempts.back().note = std::move(note);
  }

 private:
  bool ExhaustedFor(std::size_t cap) const {
    return stop_.stop_requested() || std::chrono::steady_clock::now() >= deadline_ || result_.attempts.size() >= cap;
  }

  std::optional<std::string> GetWithin(const std::string& address, std::size_t cap, std::vector<std::string>* hops) {
    if (ExhaustedFor(cap) || !fetched_.insert(address).second) return std::nullopt;
    const std::string host = core::HostAndPort(address);
    if (unreachable_hosts_.count(host)) return std::nullopt;
    auto fetched = fetcher_.Fetch(address);
    result_.attempts.push_back({address, fetched.status, fetched.error});
    if (fetched.status == FetchedText::Status::Unreachable) unreachable_hosts_.insert(host);
    if (fetched.status != FetchedText::Status::Ok) return std::nullopt;
    if (hops) {
      *hops = std::move(fetched.hops);
      // A fetcher that tells no hops: the address asked for and the one that
      // answered are all that is known.
      if (hops->empty()) {
        hops->push_back(address);
        if (!fetched.final_address.empty() && fetched.final_address != address) hops->push_back(fetched.final_address);
      }
    }
    return std::move(fetched.body);
  }

  TextFetcher& fetcher_;
  LookupResult& result_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
  std::set<std::string> fetched_;
  std::set<std::string> unreachable_hosts_;
};

// A checksum found on the way, with the list it came in.
struct Finding {
  LookupResult found;
  std::string body;
  bool signature_checked = false;
};

// Who the vendor of this download is, and what a lookup needs to tell its
// checksums from others'.
struct Vendor {
  const LookupRequest& request;
  std::vector<const PinnedKey*> keys;
  std::vector<std::string> hosts;
  EntryMatch match;

  bool OwnsAddress(const std::string& address) const { return core::AddressOnListedHost(hosts, address); }
  bool SignedByVendorKey(const LookupResult& result) const {
    return result.list_signature && result.list_signature->result.status == SignatureResult::Status::Good &&
           result.list_signature->result.key &&
           std::find(keys.begin(), keys.end(), result.list_signature->result.key) != keys.end();
  }
};

// The checksum file's signature: its own, when it is clear-signed, or a
// detached one beside it.
// While the search goes on it fetches within the search's part of the cap;
// for the list that was chosen, from the part kept for signatures.
void FindListSignature(const Vendor& vendor, const std::string& body, Fetches& fetches, LookupResult& result,
                       bool from_reserve) {
  const auto& request = vendor.request;
  if (IsClearSigned(body)) {
    SignatureFinding finding{result.source, true, CheckClearSigned(*request.keys, body)};
    if (finding.result.status == SignatureResult::Status::Good) {
      // Only what the signature covers counts: values outside it were
      // ignored by the parser already, and a good signature's own text
      // must give the same.
      const auto hint = AlgorithmInFileName(core::AddressFileName(result.source));
      const auto signed_entries = ParseChecksumEntries(finding.result.signed_text, hint);
      EntryMatch as_list = vendor.match;
      as_list.per_image_file = false;
      auto signed_values = BestChecksumsFor(signed_entries, as_list);
      if (!signed_values || signed_values->values != result.expected) {
        EntryMatch per_image = vendor.match;
        per_image.per_image_file = true;
        auto per_image_values = BestChecksumsFor(signed_entries, per_image);
        if (!per_image_values || per_image_values->values != result.expected) {
          finding.result.status = SignatureResult::Status::Bad;
          finding.result.detail = "the signed text does not list these values";
        }
      }
    }
    result.list_signature = std::move(finding);
    return;
  }
  for (const auto& address : ChecksumSignatureAddresses(result.source)) {
    auto signature = from_reserve ? fetches.GetSignature(address) : fetches.Get(address);
    if (!signature) continue;
    auto checked = CheckDetached(*request.keys, body, *signature);
    // A server that answers every address with a page of its own has no
    // signature there.
    if (checked.status == SignatureResult::Status::NoSignature) {
      fetches.NoteLast("not an OpenPGP signature");
      continue;
    }
    result.list_signature = SignatureFinding{address, false, std::move(checked)};
    return;
  }
}

void FindImageSignature(const LookupRequest& request, Fetches& fetches, LookupResult& result) {
  std::vector<std::string> addresses = ImageSignatureAddresses(request.download_address);
  if (!request.primary_address.empty() && request.primary_address != request.download_address) {
    for (auto& address : ImageSignatureAddresses(request.primary_address)) addresses.push_back(std::move(address));
  }
  for (const auto& address : addresses) {
    auto signature = fetches.GetSignature(address);
    if (!signature) continue;
    // Whether it is a signature at all shows only once it is checked.
    result.image_signature_address = address;
    result.image_signature = std::move(*signature);
    return;
  }
}

// The search: the first checksum that is the vendor's wins; the first that
// is not is kept in case the vendor publishes none.
class Search {
 public:
  Search(const Vendor& vendor, Fetches& fetches) : vendor_(vendor), fetches_(fetches) {}

  // Once the vendor's is found; or at the first one found when nothing
  // could be the vendor's (no entry, no key that vouches for the download),
  // since looking on could change nothing.
  bool Done() const { return best_ && (best_->found.from_vendor || (vendor_.hosts.empty() && vendor_.keys.empty())); }

  void Offer(Finding finding) {
    if (Done()) return;
    auto& found = finding.found;
    found.found = true;
    if (!found.from_vendor && vendor_.request.keys && !finding.body.empty()) {
      // A list that a key of this vendor signed is the vendor's wherever it
      // was served.
      FindListSignature(vendor_, finding.body, fetches_, found, false);
      finding.signature_checked = true;
      found.from_vendor = vendor_.SignedByVendorKey(found);
    }
    if (!best_ || found.from_vendor) best_ = std::move(finding);
  }

  // Tries one checksum file; the finding goes to Offer.
  void TrySource(const ChecksumSource& source) {
    std::vector<std::string> hops;
    auto fetched = fetches_.Get(source.address, &hops);
    if (!fetched) return;
    const auto hint = AlgorithmInFileName(core::AddressFileName(source.address));
    EntryMatch match = vendor_.match;
    // Only a list named after one of the download's own names speaks for a
    // lone entry: one named after a mirror's file is that file's.
    match.per_image_file = source.names_the_download && NamedAfter(core::AddressFileName(source.address));
    auto published = BestChecksumsFor(ParseChecksumEntries(*fetched, hint), match);
    if (!published) {
      fetches_.NoteLast("no entry for the file");
      return;
    }
    Finding finding;
    finding.found.algorithm = published->algorithm;
    finding.found.expected = std::move(published->values);
    finding.found.source = source.address;
    finding.found.served_from = hops.back();
    finding.found.served_through = std::move(hops);
    finding.found.from_vendor = AnsweredByVendor(finding.found.served_through, vendor_.hosts);
    finding.body = std::move(*fetched);
    if (!finding.found.from_vendor) fetches_.NoteLast("not the vendor's");
    Offer(std::move(finding));
  }

  void TrySources(const std::vector<ChecksumSource>& sources) {
    for (const auto& source : VendorsFirst(sources)) {
      if (Done() || fetches_.Exhausted()) return;
      TrySource(source);
    }
  }

  std::vector<ChecksumSource> VendorsFirst(std::vector<ChecksumSource> sources) const {
    std::stable_partition(sources.begin(), sources.end(),
                          [&](const ChecksumSource& source) { return vendor_.OwnsAddress(source.address); });
    return sources;
  }

  std::optional<Finding>& Best() { return best_; }

 private:
  bool NamedAfter(const std::string& list_name) const {
    return std::any_of(vendor_.match.names.begin(), vendor_.match.names.end(), [&](const std::string& name) {
      return list_name.size() > name.size() + 1 && list_name.compare(0, name.size(), name) == 0 &&
             list_name[name.size()] == '.';
    });
  }

  const Vendor& vendor_;
  Fetches& fetches_;
  std::optional<Finding> best_;
};

// A lookup that failed on the way has found nothing, whatever it had found
// so far; the attempts stay, with the reason after them. Nothing here may
// throw again.
void Abandon(LookupResult& result, const char* why) noexcept {
  result.found = false;
  result.from_vendor = false;
  result.expected.clear();
  result.source.clear();
  result.served_from.clear();
  result.served_through.clear();
  result.list_signature.reset();
  result.image_signature_address.clear();
  result.image_signature.clear();
  try {
    result.attempts.push_back({{}, FetchedText::Status::Stopped, std::string("the lookup failed: ") + why});
  } catch (...) {
    // Not even the note fits: the attempts say as much as they can.
  }
}

// The path of an address as a list names files: percent escapes decoded.
std::string DecodedPath(const std::string& address) {
  const auto parts = core::ParseAddress(address);
  if (!parts || parts->path.empty()) return {};
  char* decoded = g_uri_unescape_string(parts->path.c_str(), nullptr);
  if (!decoded) return parts->path;
  std::string path(decoded);
  g_free(decoded);
  return path;
}

void LookUp(const LookupRequest& request, TextFetcher& fetcher, std::stop_token stop, std::chrono::seconds budget,
            LookupResult& result) {
  Vendor vendor{request, {}, {}, {}};
  for (const auto& name : request.names) {
    if (!name.empty() &&
        std::find(vendor.match.names.begin(), vendor.match.names.end(), name) == vendor.match.names.end())
      vendor.match.names.push_back(name);
  }
  if (vendor.match.names.empty()) return;
  if (auto served = core::AddressFileName(request.download_address); !served.empty())
    vendor.match.lone_names.push_back(served);
  for (const auto& address : {request.download_address, request.primary_address}) {
    if (auto path = DecodedPath(address); !path.empty()) vendor.match.paths.push_back(std::move(path));
  }
  if (request.keys) {
    vendor.keys = VendorKeys(*request.keys,
                             {core::HostAndPort(request.page_address), core::HostAndPort(request.primary_address)});
  }
  vendor.hosts = VendorHosts(request.vendor, vendor.keys);
  Fetches fetches(fetcher, result, std::move(stop), budget);
  Search search(vendor, fetches);

  if (auto on_page = ChecksumsOnPage(request.page_text, vendor.match.names); !on_page.empty()) {
    Finding finding;
    finding.found.expected = std::move(on_page);
    finding.found.source = request.page_address;
    finding.found.served_from = request.page_address;
    finding.found.served_through = {request.page_address};
    // Text on a page is the vendor's word only on the vendor's own download
    // pages: a forum or a wiki of the same site is anyone's.
    finding.found.from_vendor = core::PageListed(request.vendor.pages, request.page_address);
    search.Offer(std::move(finding));
  }

  const bool redirected =
      !request.primary_address.empty() && FolderOf(request.primary_address) != FolderOf(request.download_address);
  if (!search.Done()) {
    auto sources = ChecksumSourcesFor(request.download_address, request.page_links, vendor.match.names);
    if (redirected) {
      for (auto& source : BesideSources(request.primary_address)) sources.push_back(std::move(source));
    }
    search.TrySources(sources);
  }
  // The folders' index pages, the vendor's first.
  std::vector<std::string> folders = {FolderOf(request.download_address)};
  if (redirected) folders.push_back(FolderOf(request.primary_address));
  std::stable_partition(folders.begin(), folders.end(),
                        [&](const std::string& folder) { return vendor.OwnsAddress(folder); });
  for (const auto& folder : folders) {
    if (search.Done() || fetches.Exhausted() || folder.empty()) break;
    auto index = fetches.Get(folder);
    if (!index) continue;
    const auto listed = ChecksumFilesInIndex(*index, folder, vendor.match.names);
    if (listed.empty()) fetches.NoteLast("the index lists no checksum file");
    search.TrySources(listed);
  }
  // Last, the weak algorithms' files beside the file, which mirrors
  // without an index publish too.
  if (!search.Done()) {
    std::vector<ChecksumSource> weak = WeakBesideSources(request.download_address);
    if (redirected) {
      for (auto& source : WeakBesideSources(request.primary_address)) weak.push_back(std::move(source));
    }
    search.TrySources(weak);
  }

  if (auto& best = search.Best()) {
    auto attempts = std::move(result.attempts);
    result = std::move(best->found);
    result.attempts = std::move(attempts);
    if (request.keys && !best->signature_checked && !best->body.empty())
      FindListSignature(vendor, best->body, fetches, result, true);
    if (!result.from_vendor) result.from_vendor = vendor.SignedByVendorKey(result);
  }
  if (request.keys && !result.list_signature) FindImageSignature(request, fetches, result);
}

}  // namespace

LookupResult LookUpPublishedChecksum(const LookupRequest& request, TextFetcher& fetcher, std::stop_token stop,
                                     std::chrono::seconds budget) {
  LookupResult result;
  try {
    LookUp(request, fetcher, std::move(stop), budget, result);
  } catch (const std::exception& error) {
    Abandon(result, error.what());
  } catch (...) {
    Abandon(result, "an unknown error");
  }
  return result;
}

ChecksumOutcome Judge(const LookupResult& lookup, const std::string& actual) {
  if (!lookup.found || lookup.expected.empty()) return ChecksumOutcome::NotFound;
  const auto lower = LowerHex(actual);
  return std::find(lookup.expected.begin(), lookup.expected.end(), lower) != lookup.expected.end()
             ? ChecksumOutcome::Verified
             : ChecksumOutcome::Mismatch;
}

}  // namespace korvela::verify
