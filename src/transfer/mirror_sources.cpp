#include "transfer/mirror_sources.h"

#include "core/small_fetch.h"
#include "core/web_address.h"

namespace korvela::transfer {

std::string MetalinkBeside(const std::string& file_address) {
  const auto parts = core::ParseAddress(file_address);
  if (!parts || core::AddressFileName(file_address).empty()) return {};
  std::string scheme = parts->scheme;
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Only where a download is fetched itself, and not beside a metalink.
  if (scheme != "https" && scheme != "http") return {};
  if (parts->path.ends_with(".meta4") || parts->path.ends_with(".metalink")) return {};
  // The path stays as written (percent escapes and all); only query and
  // fragment go.
  return core::ResolveAddress(file_address, parts->path + ".meta4");
}

MetalinkReading FetchMetalink(core::CurlHandle& curl, const MetalinkFetchRules& rules) {
  core::SmallFetchRules fetch;
  fetch.address = rules.address;
  fetch.user_agent = rules.user_agent;
  fetch.ca_file = rules.ca_file;
  fetch.https_only = rules.https_only;
  fetch.max_redirects = 5;
  fetch.low_speed_rule = true;
  fetch.total_timeout = std::chrono::seconds(60);
  fetch.max_body_bytes = kMaxMetalinkBytes;
  fetch.stop_token = rules.stop_token;
  const core::SmallFetchResult result = core::FetchSmallBody(curl, fetch);
  MetalinkReading reading;
  switch (result.status) {
    case core::SmallFetchResult::Status::Ok:
      return ReadMetalink(result.body, result.final_address.empty() ? rules.address : result.final_address,
                          rules.file_name);
    case core::SmallFetchResult::Status::TooLarge:
      reading.error = "The metalink is larger than 1 MiB.";
      return reading;
    case core::SmallFetchResult::Status::NotHttps:
      reading.error = "The metalink is not offered over HTTPS.";
      return reading;
    default:
      reading.error = "The metalink could not be fetched: " + result.error;
      return reading;
  }
}

core::Outcome MetalinkFitsDownload(const MetalinkFile& file, std::uint64_t length) {
  if (file.size == length) return core::Outcome::Success();
  return core::Outcome::Failure("The metalink describes a file of " + std::to_string(file.size) +
                                " bytes, but the server's has " + std::to_string(length) + ".");
}

std::vector<MirrorCandidate> MirrorCandidates(const FileLinks& links, const MetalinkFile* metalink) {
  std::vector<MirrorCandidate> candidates;
  for (const LinkDuplicate& duplicate : links.duplicates) {
    candidates.push_back({duplicate.address, duplicate.priority.value_or(kNoPriority), duplicate.geo});
  }
  if (metalink) {
    for (const MetalinkUrl& url : metalink->urls) {
      candidates.push_back({url.address, url.priority.value_or(kNoPriority), url.location});
    }
  }
  return candidates;
}

}  // namespace korvela::transfer
