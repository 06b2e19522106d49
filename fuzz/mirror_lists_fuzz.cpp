// Reading what servers say about other copies of a file: the input read as
// Link headers (one a line) and as a Metalink 4 document. Whatever it is,
// the readers end within their caps, every address they give is absolute,
// every hash is lower-case hex of its kind's length, the pieces cover the
// size, and the mirrors chosen from it all are web addresses, none plain
// HTTP for an HTTPS download, none twice.

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/web_address.h"
#include "fuzz_support.h"
#include "transfer/link_header.h"
#include "transfer/metalink.h"
#include "transfer/mirror_choice.h"

namespace {

bool IsLowerHex(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvela::fuzz::Fail;
  namespace transfer = korvela::transfer;
  namespace core = korvela::core;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string original = "https://download.example/pub/image.iso";

  std::vector<std::string> headers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) headers.push_back(line);
  const transfer::FileLinks links = transfer::ReadLinkHeaders(headers, original);
  if (links.duplicates.size() + links.metalinks.size() > transfer::kMaxLinks) Fail("more links than the cap");
  std::vector<transfer::MirrorCandidate> candidates;
  for (const auto& duplicate : links.duplicates) {
    if (!core::ParseAddress(duplicate.address)) Fail("a duplicate's address is not absolute");
    if (duplicate.priority && *duplicate.priority < 0) Fail("a negative priority");
    candidates.push_back({duplicate.address, duplicate.priority.value_or(transfer::kNoPriority), duplicate.geo});
  }
  for (const auto& metalink : links.metalinks) {
    if (!core::ParseAddress(metalink)) Fail("a metalink's address is not absolute");
  }

  const auto reading = transfer::ReadMetalink(text, original + ".meta4", "image.iso");
  if (reading.ok != reading.error.empty()) Fail("a reading that is neither sound nor refused with a reason");
  if (size > transfer::kMaxMetalinkBytes && reading.ok) Fail("a document over the cap was read");
  if (reading.ok) {
    const auto& file = reading.file;
    if (file.urls.size() > transfer::kMaxMetalinkUrls) Fail("more addresses than the cap");
    for (const auto& hash : file.hashes) {
      if (!IsLowerHex(hash.hex, korvela::verify::HexLength(hash.algorithm))) Fail("a hash that is not one");
    }
    if (file.pieces) {
      if (file.pieces->length == 0) Fail("pieces of no length");
      const std::uint64_t count = file.size / file.pieces->length + (file.size % file.pieces->length ? 1 : 0);
      if (file.pieces->hashes.size() != count) Fail("pieces that do not cover the size");
      for (const auto& hash : file.pieces->hashes) {
        if (!IsLowerHex(hash, korvela::verify::HexLength(file.pieces->algorithm))) Fail("a piece hash that is not one");
      }
    }
    for (const auto& url : file.urls) {
      if (!core::ParseAddress(url.address)) Fail("a metalink address is not absolute");
      if (url.priority && (*url.priority < 1 || *url.priority > 999999)) Fail("a priority out of range");
      candidates.push_back({url.address, url.priority.value_or(transfer::kNoPriority), url.location});
    }
  }

  const transfer::MirrorChoice choice(original, candidates);
  std::set<std::string> keys;
  for (const auto& mirror : choice.Usable()) {
    if (core::AddressScheme(mirror.address) != "https") Fail("a mirror that is not HTTPS for an HTTPS download");
    if (!core::IsWebAddress(mirror.address)) Fail("a mirror that is not a web address");
    if (!keys.insert(transfer::MirrorChoice::Key(mirror.address)).second) Fail("a mirror chosen twice");
  }
  if (choice.Usable().empty() || !choice.Usable().front().original) Fail("the original is not first");
  return 0;
}
