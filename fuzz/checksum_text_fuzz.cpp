// Reading published checksums out of what vendors' servers and pages send:
// whatever the text, the readers end, and every value they give is a
// lower-case SHA-256 that the text itself holds. Read as a folder's index
// page, the text gives bounded links, and only checksum files of that very
// folder.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "verify/checksum_sources.h"
#include "verify/checksum_text.h"
#include "verify/index_links.h"

namespace {

bool IsLowerSha256(const std::string& value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c));
         });
}

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvela::fuzz::Fail;
  namespace verify = korvela::verify;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string lower = Lower(text);

  const auto entries = verify::ParseChecksumFile(text);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (!IsLowerSha256(entry.hash)) Fail("an entry's hash is not a lower-case SHA-256");
    if (lower.find(entry.hash) == std::string::npos) Fail("an entry's hash is not in the text");
    if (!entry.name.empty()) names.push_back(verify::EntryBaseName(entry.name));
  }
  for (const auto& found : verify::ChecksumsFor(entries, names, true)) {
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.hash == found; })) {
      Fail("a hash for a name that no entry gives");
    }
  }
  names.push_back("image.iso");
  for (const auto& found : verify::ChecksumsOnPage(text, names)) {
    if (!IsLowerSha256(found)) Fail("a page value is not a lower-case SHA-256");
    if (lower.find(found) == std::string::npos) Fail("a page value is not in the text");
  }
  if (auto pasted = verify::PastedChecksum(text); pasted && !IsLowerSha256(*pasted)) {
    Fail("a pasted value is not a lower-case SHA-256");
  }
  if (verify::SignedText(text).size() > 2 * text.size() + 1) Fail("the signed text grew");

  const auto targets = verify::IndexLinkTargets(text);
  if (targets.size() > verify::kMaxIndexLinks) Fail("more index links than the bound");
  std::size_t kept = 0;
  for (const auto& target : targets) {
    if (target.size() > verify::kMaxIndexLinkLength) Fail("an index link longer than the bound");
    kept += target.size();
  }
  if (kept > 2 * text.size()) Fail("the index links are larger than the page");
  const std::string folder = "https://mirror.example/pub/";
  const auto listed = verify::ChecksumFilesInIndex(text, folder, {"image.iso"});
  if (listed.size() > verify::kMaxIndexChecksumFiles) Fail("more checksum files than the bound");
  for (const auto& source : listed) {
    if (source.address.compare(0, folder.size(), folder) != 0 ||
        source.address.find('/', folder.size()) != std::string::npos) {
      Fail("an index sent the lookup outside its folder");
    }
  }
  return 0;
}
