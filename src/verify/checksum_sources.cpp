#include "verify/checksum_sources.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace korvela::verify {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string Part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::unique_ptr<char, CurlTextDeleter> owner(text);
  return text;
}

// The address parsed, with its fragment dropped; null when it is not an
// absolute address.
Url Parse(const std::string& address) {
  Url url(curl_url());
  if (!url) return nullptr;
  // Any scheme is accepted here; the fetch refuses what is not HTTPS.
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string LastSegment(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Signatures and other companions that never hold a checksum list.
bool IsSignatureOrCompanion(const std::string& lower_name) {
  for (const char* suffix : {".gpg", ".sig", ".sign", ".minisig", ".torrent", ".magnet", ".pem", ".crt", ".key"}) {
    if (EndsWith(lower_name, suffix)) return true;
  }
  return false;
}

bool SpeaksOfSha256(const std::string& lower_name) {
  return lower_name.find("sha256") != std::string::npos || lower_name.find("sha2-256") != std::string::npos ||
         EndsWith(lower_name, "sums") || EndsWith(lower_name, "sums.txt") || EndsWith(lower_name, ".digests");
}

bool EndsInChecksum(const std::string& lower_name) {
  return EndsWith(lower_name, "checksum") || EndsWith(lower_name, "checksums") ||
         EndsWith(lower_name, "checksum.txt") || EndsWith(lower_name, "checksums.txt");
}

bool NamedAfter(const std::string& file_name, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return !name.empty() && file_name.size() > name.size() && file_name.compare(0, name.size(), name) == 0 &&
           file_name[name.size()] == '.';
  });
}

}  // namespace

std::string FileNameInAddress(const std::string& address) {
  auto url = Parse(address);
  if (!url) return {};
  return PercentDecode(LastSegment(Part(url.get(), CURLUPART_PATH)));
}

std::string HostOf(const std::string& address) {
  auto url = Parse(address);
  if (!url) return {};
  std::string host = Lower(Part(url.get(), CURLUPART_HOST));
  const std::string port = Part(url.get(), CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

std::vector<ChecksumSource> ChecksumSourcesFor(const std::string& download_address,
                                               const std::vector<std::string>& page_links,
                                               const std::vector<std::string>& names) {
  std::vector<ChecksumSource> sources;
  auto add = [&](std::string address, bool named) {
    if (address.empty()) return;
    if (std::none_of(sources.begin(), sources.end(), [&](const ChecksumSource& s) { return s.address == address; })) {
      sources.push_back({std::move(address), named});
    }
  };

  auto download = Parse(download_address);
  const std::string download_clean = download ? Part(download.get(), CURLUPART_URL) : std::string();

  // The page's links, sorted into checksum lists and CHECKSUM files.
  std::vector<ChecksumSource> named_lists, other_lists, checksum_files;
  for (const auto& link : page_links) {
    auto url = Parse(link);
    if (!url) continue;
    const std::string address = Part(url.get(), CURLUPART_URL);
    if (address.empty() || address == download_clean) continue;
    const std::string name = PercentDecode(LastSegment(Part(url.get(), CURLUPART_PATH)));
    const std::string lower = Lower(name);
    if (name.empty() || IsSignatureOrCompanion(lower)) continue;
    const bool named = NamedAfter(name, names);
    if (SpeaksOfSha256(lower)) {
      (named ? named_lists : other_lists).push_back({address, named});
    } else if (EndsInChecksum(lower)) {
      checksum_files.push_back({address, named});
    }
  }
  std::size_t taken = 0;
  for (const auto* group : {&named_lists, &other_lists}) {
    for (const auto& source : *group) {
      if (taken++ < kMaxLinkedChecksumFiles) add(source.address, source.names_the_download);
    }
  }

  // Files beside the download and in its folder.
  if (download) {
    const std::string path = Part(download.get(), CURLUPART_PATH);
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto sibling = [&](const std::string& file) {
      Url url(curl_url_dup(download.get()));
      if (!url) return std::string();
      curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
      if (curl_url_set(url.get(), CURLUPART_PATH, (folder + file).c_str(), 0) != CURLUE_OK) return std::string();
      return Part(url.get(), CURLUPART_URL);
    };
    if (!name.empty()) {
      for (const char* suffix : {".sha256", ".sha256sum", ".sha256.txt", ".DIGESTS"}) add(sibling(name + suffix), true);
    }
    for (const char* file : {"SHA256SUMS", "SHA256SUM", "sha256sum.txt", "sha256sums.txt", "SHA256SUMS.txt"}) {
      add(sibling(file), false);
    }
  }

  taken = 0;
  for (const auto& source : checksum_files) {
    if (taken++ < kMaxLinkedChecksumFiles) add(source.address, source.names_the_download);
  }
  return sources;
}

}  // namespace korvela::verify
