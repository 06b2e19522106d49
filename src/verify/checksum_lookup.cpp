#include "verify/checksum_lookup.h"

#include <algorithm>
#include <set>

#include "verify/checksum_sources.h"
#include "verify/checksum_text.h"
#include "verify/sha256.h"

namespace korvela::verify {

LookupResult LookUpPublishedChecksum(const LookupRequest& request, TextFetcher& fetcher,
                                     const std::atomic<bool>* stop, std::chrono::seconds budget) {
  LookupResult result;
  std::vector<std::string> names;
  for (const auto& name : request.names) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) return result;

  if (auto on_page = ChecksumsOnPage(request.page_text, names); !on_page.empty()) {
    result.found = true;
    result.expected = std::move(on_page);
    result.source = request.page_address;
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::set<std::string> unreachable_hosts;
  for (const auto& source : ChecksumSourcesFor(request.download_address, request.page_links, names)) {
    if ((stop && stop->load()) || std::chrono::steady_clock::now() >= deadline) break;
    const std::string host = HostOf(source.address);
    if (unreachable_hosts.count(host)) continue;
    auto fetched = fetcher.Fetch(source.address);
    LookupResult::Attempt attempt{source.address, fetched.status, fetched.error};
    if (fetched.status == FetchedText::Status::Unreachable) unreachable_hosts.insert(host);
    if (fetched.status == FetchedText::Status::Ok) {
      auto expected = ChecksumsFor(ParseChecksumFile(fetched.body), names, source.names_the_download);
      if (!expected.empty()) {
        result.attempts.push_back(std::move(attempt));
        result.found = true;
        result.expected = std::move(expected);
        result.source = source.address;
        return result;
      }
      attempt.note = "no SHA-256 entry for the file";
    }
    result.attempts.push_back(std::move(attempt));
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
