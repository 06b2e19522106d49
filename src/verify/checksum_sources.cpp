#include "verify/checksum_sources.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/web_address.h"
#include "verify/index_links.h"
#include "verify/signature_layouts.h"

namespace korvela::verify {
namespace {

using core::AddressFileName;
using core::ResolveAddress;

// An address made absolute and cut before "#" (and before "?" when the
// query goes too). A query cannot hold a "#", nor a path a "?", once GUri
// has written the address back.
std::string Without(std::string address, const char* mark) {
  if (const auto at = address.find(mark); at != std::string::npos) address.erase(at);
  return address;
}
std::string WithoutFragment(const std::string& address) { return ResolveAddress(address, ""); }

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

  const std::string download_clean = WithoutFragment(download_address);

  // The page's links, sorted into checksum lists and CHECKSUM files.
  std::vector<ChecksumSource> named_lists, other_lists, checksum_files;
  for (const auto& link : page_links) {
    const std::string address = WithoutFragment(link);
    if (address.empty() || address == download_clean) continue;
    const std::string name = AddressFileName(address);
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
  for (auto& source : BesideSources(download_address)) add(std::move(source.address), source.names_the_download);

  taken = 0;
  for (const auto& source : checksum_files) {
    if (taken++ < kMaxLinkedChecksumFiles) add(source.address, source.names_the_download);
  }
  return sources;
}

namespace {

// The addresses of files in the same folder as `address`: NAME + suffix for
// each of `suffixes` (NAME being its file's name), then each of `files`.
std::vector<ChecksumSource> Siblings(const std::string& address, std::initializer_list<const char*> suffixes,
                                     std::initializer_list<const char*> files) {
  std::vector<ChecksumSource> sources;
  const auto download = core::ParseAddress(address);
  if (!download) return sources;
  const auto slash = download->path.rfind('/');
  // The last segment as written (still percent-encoded), so that the
  // sibling's name is escaped as the download's is.
  const std::string name = slash == std::string::npos ? download->path : download->path.substr(slash + 1);
  // "./" first: a name with a ":" in it would otherwise read as a scheme.
  auto sibling = [&](const std::string& file) { return ResolveAddress(address, "./" + file); };
  auto add = [&](std::string sibling_address, bool named) {
    if (!sibling_address.empty()) sources.push_back({std::move(sibling_address), named});
  };
  if (!name.empty()) {
    for (const char* suffix : suffixes) add(sibling(name + suffix), true);
  }
  for (const char* file : files) add(sibling(file), false);
  return sources;
}

}  // namespace

std::vector<ChecksumSource> BesideSources(const std::string& address) {
  return Siblings(address, {".sha256", ".sha256sum", ".sha256.txt", ".DIGESTS", ".sha512"},
                  {"SHA256SUMS", "SHA256SUM", "sha256sum.txt", "sha256sums.txt", "SHA256SUMS.txt"});
}

std::vector<ChecksumSource> WeakBesideSources(const std::string& address) {
  return Siblings(address, {".sha1", ".md5"}, {});
}

std::string FolderOf(const std::string& address) { return ResolveAddress(address, "./"); }

namespace {

bool IsIndexedChecksumFile(const std::string& name, const std::vector<std::string>& names) {
  const std::string lower = Lower(name);
  for (const char* suffix : {"checksum", "sums", "sum", ".sha256", ".sha512", "sums.txt", "sum.txt"}) {
    if (EndsWith(lower, suffix)) return true;
  }
  for (const auto& download : names) {
    for (const char* suffix : {".md5", ".sha1", ".sha256", ".sha512"}) {
      if (name == download + suffix) return true;
    }
  }
  return false;
}

// Stronger algorithms first, and within one strength the files named after
// the download.
int IndexRank(const std::string& name, const std::vector<std::string>& names) {
  const std::string lower = Lower(name);
  const int unnamed = NamedAfter(name, names) ? 0 : 1;
  if (lower.find("sha512") != std::string::npos || lower.find("b2sum") != std::string::npos) return unnamed;
  if (lower.find("sha256") != std::string::npos || EndsWith(lower, "checksum")) return 2 + unnamed;
  if (lower.find("sha1") != std::string::npos) return 6 + unnamed;
  if (lower.find("md5") != std::string::npos) return 8 + unnamed;
  return 4 + unnamed;
}

}  // namespace

std::vector<ChecksumSource> ChecksumFilesInIndex(const std::string& index_html, const std::string& folder_address,
                                                 const std::vector<std::string>& names) {
  const std::string folder_clean = WithoutFragment(folder_address);
  if (folder_clean.empty()) return {};
  struct Candidate {
    int rank;
    std::size_t order;
    ChecksumSource source;
  };
  std::vector<Candidate> candidates;
  for (const auto& href : IndexLinkTargets(index_html)) {
    if (href.empty() || href.front() == '?' || href.front() == '#') continue;
    const std::string address = Without(Without(ResolveAddress(folder_clean, href), "#"), "?");
    // Only files in this very folder: an index must not send the lookup
    // elsewhere.
    if (address.size() <= folder_clean.size() || address.compare(0, folder_clean.size(), folder_clean) != 0 ||
        address.find('/', folder_clean.size()) != std::string::npos) {
      continue;
    }
    const std::string name = AddressFileName(address);
    if (IsSignatureOrCompanion(Lower(name)) || !IsIndexedChecksumFile(name, names)) continue;
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const Candidate& c) { return c.source.address == address; })) {
      continue;
    }
    candidates.push_back({IndexRank(name, names), candidates.size(), {address, NamedAfter(name, names)}});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  std::vector<ChecksumSource> sources;
  for (const auto& candidate : candidates) {
    if (sources.size() == kMaxIndexChecksumFiles) break;
    sources.push_back(candidate.source);
  }
  return sources;
}

std::vector<std::string> ChecksumSignatureAddresses(const std::string& checksum_address) {
  return SignatureAddresses(checksum_address, SignatureLayout::DetachedOverList);
}

std::vector<std::string> ImageSignatureAddresses(const std::string& image_address) {
  return SignatureAddresses(image_address, SignatureLayout::DetachedOverImage);
}

}  // namespace korvela::verify
