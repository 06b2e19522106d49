#include "verify/checksum_lookup.h"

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
// could not be reached, none past the deadline, the stop or the cap.
class Fetches {
 public:
  Fetches(TextFetcher& fetcher, LookupResult& result, std::stop_token stop, std::chrono::seconds budget)
      : fetcher_(fetcher),
        result_(result),
        stop_(std::move(stop)),
        deadline_(std::chrono::steady_clock::now() + budget) {}

  bool Exhausted() const {
    return stop_.stop_requested() || std::chrono::steady_clock::now() >= deadline_ ||
           result_.attempts.size() >= kMaxLookupFetches;
  }

  // The body of a 2xx answer, or nothing; *served_from is then the address
  // that answered, after redirects.
  std::optional<std::string> Get(const std::string& address, std::string* served_from = nullptr) {
    if (Exhausted() || !fetched_.insert(address).second) return std::nullopt;
    const std::string host = core::HostAndPort(address);
    if (unreachable_hosts_.count(host)) return std::nullopt;
    auto fetched = fetcher_.Fetch(address);
    result_.attempts.push_back({address, fetched.status, fetched.error});
    if (fetched.status == FetchedText::Status::Unreachable) unreachable_hosts_.insert(host);
    if (fetched.status != FetchedText::Status::Ok) return std::nullopt;
    if (served_from) *served_from = fetched.final_address.empty() ? address : fetched.final_address;
    return std::move(fetched.body);
  }

  void NoteLast(std::string note) {
    if (!result_.attempts.empty()) result_.attempts.back().note = std::move(note);
  }

 private:
  TextFetcher& fetcher_;
  LookupResult& result_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point deadline_;
  std::set<std::string> fetched_;
  std::set<std::string> unreachable_hosts_;
};

// Tries one checksum file; true once it lists the download.
bool TrySource(const ChecksumSource& source, const std::vector<std::string>& names, Fetches& fetches,
               LookupResult& result, std::string& body) {
  std::string served_from;
  auto fetched = fetches.Get(source.address, &served_from);
  if (!fetched) return false;
  const auto hint = AlgorithmInFileName(core::AddressFileName(source.address));
  auto published = BestChecksumsFor(ParseChecksumEntries(*fetched, hint), names, source.names_the_download);
  if (!published) {
    fetches.NoteLast("no entry for the file");
    return false;
  }
  result.found = true;
  result.algorithm = published->algorithm;
  result.expected = std::move(published->values);
  result.source = source.address;
  result.served_from = std::move(served_from);
  body = std::move(*fetched);
  return true;
}

// The checksum file's signature: its own, when it is clear-signed, or a
// detached one beside it.
void FindListSignature(const LookupRequest& request, const std::string& body, Fetches& fetches, LookupResult& result) {
  if (IsClearSigned(body)) {
    SignatureFinding finding{result.source, true, CheckClearSigned(*request.keys, body)};
    if (finding.result.status == SignatureResult::Status::Good) {
      // Only what the signature covers counts: values outside it were
      // ignored by the parser already, and a good signature's own text
      // must give the same.
      const auto hint = AlgorithmInFileName(core::AddressFileName(result.source));
      auto names = request.names;
      auto signed_values = BestChecksumsFor(ParseChecksumEntries(finding.result.signed_text, hint), names, false);
      if (!signed_values || signed_values->values != result.expected) {
        auto per_image = BestChecksumsFor(ParseChecksumEntries(finding.result.signed_text, hint), names, true);
        if (!per_image || per_image->values != result.expected) {
          finding.result.status = SignatureResult::Status::Bad;
          finding.result.detail = "the signed text does not list these values";
        }
      }
    }
    result.list_signature = std::move(finding);
    return;
  }
  for (const auto& address : ChecksumSignatureAddresses(result.source)) {
    auto signature = fetches.Get(address);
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
    auto signature = fetches.Get(address);
    if (!signature) continue;
    // Whether it is a signature at all shows only once it is checked.
    result.image_signature_address = address;
    result.image_signature = std::move(*signature);
    return;
  }
}

// A lookup that failed on the way has found nothing, whatever it had found
// so far; the attempts stay, with the reason after them. Nothing here may
// throw again.
void Abandon(LookupResult& result, const char* why) noexcept {
  result.found = false;
  result.from_vendor = false;
  result.expected.clear();
  result.source.clear();
  result.served_from.clear();
  result.list_signature.reset();
  result.image_signature_address.clear();
  result.image_signature.clear();
  try {
    result.attempts.push_back({{}, FetchedText::Status::Stopped, std::string("the lookup failed: ") + why});
  } catch (...) {
    // Not even the note fits: the attempts say as much as they can.
  }
}

// A good signature by any pinned key over the list vouches for it wherever
// it was served.
bool SignedByPinnedKey(const LookupResult& result) {
  return result.list_signature && result.list_signature->result.status == SignatureResult::Status::Good &&
         result.list_signature->result.key;
}

void LookUp(const LookupRequest& request, TextFetcher& fetcher, std::stop_token stop, std::chrono::seconds budget,
            LookupResult& result) {
  std::vector<std::string> names;
  for (const auto& name : request.names) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) return;
  Fetches fetches(fetcher, result, std::move(stop), budget);
  std::string body;

  if (auto on_page = ChecksumsOnPage(request.page_text, names); !on_page.empty()) {
    result.found = true;
    result.expected = std::move(on_page);
    result.source = request.page_address;
    result.served_from = request.page_address;
  }

  if (!result.found) {
    auto sources = ChecksumSourcesFor(request.download_address, request.page_links, names);
    const bool redirected =
        !request.primary_address.empty() && FolderOf(request.primary_address) != FolderOf(request.download_address);
    if (redirected) {
      for (auto& source : BesideSources(request.primary_address)) sources.push_back(std::move(source));
    }
    for (const auto& source : sources) {
      if (fetches.Exhausted() || TrySource(source, names, fetches, result, body)) break;
    }
    // The folders' index pages, the mirror's first.
    std::vector<std::string> folders = {FolderOf(request.download_address)};
    if (redirected) folders.push_back(FolderOf(request.primary_address));
    for (const auto& folder : folders) {
      if (result.found || fetches.Exhausted() || folder.empty()) break;
      auto index = fetches.Get(folder);
      if (!index) continue;
      const auto listed = ChecksumFilesInIndex(*index, folder, names);
      if (listed.empty()) fetches.NoteLast("the index lists no checksum file");
      for (const auto& source : listed) {
        if (fetches.Exhausted() || TrySource(source, names, fetches, result, body)) break;
      }
    }
    // Last, the weak algorithms' files beside the file, which mirrors
    // without an index publish too.
    std::vector<ChecksumSource> weak = WeakBesideSources(request.download_address);
    if (redirected) {
      for (auto& source : WeakBesideSources(request.primary_address)) weak.push_back(std::move(source));
    }
    for (const auto& source : weak) {
      if (result.found || fetches.Exhausted() || TrySource(source, names, fetches, result, body)) break;
    }
  }

  if (request.keys) {
    if (result.found && !body.empty()) FindListSignature(request, body, fetches, result);
    if (!result.list_signature) FindImageSignature(request, fetches, result);
  }
  result.from_vendor = result.found && (SignedByPinnedKey(result) ||
                                        IsVendorAddress(result.served_from, request.vendor_page, request.keys));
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
