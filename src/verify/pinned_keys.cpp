#include "verify/pinned_keys.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/file_io.h"
#include "core/ini_file.h"
#include "core/vendor_scope.h"
#include "verify/rnp_handles.h"

namespace korvela::verify {
namespace {

constexpr const char* kSection = "key";

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Fingerprints are written in groups or in one run; only the digits count.
std::string CompactFingerprint(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  return Upper(digits);
}

bool IsFingerprint(const std::string& text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::vector<std::string> PrimaryFingerprints(const std::string& key_data, std::uint64_t* expires) {
  std::vector<std::string> fingerprints;
  auto ffi = rnp::NewFfi();
  auto input = rnp::InputOf(key_data);
  if (!ffi || !input) return fingerprints;
  char* results = nullptr;
  if (rnp::Library().rnp_import_keys(ffi.get(), input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, &results) != RNP_SUCCESS)
    return fingerprints;
  rnp::Library().rnp_buffer_destroy(results);
  rnp_identifier_iterator_t iterator = nullptr;
  if (rnp::Library().rnp_identifier_iterator_create(ffi.get(), &iterator, "fingerprint") != RNP_SUCCESS)
    return fingerprints;
  const char* identifier = nullptr;
  while (rnp::Library().rnp_identifier_iterator_next(iterator, &identifier) == RNP_SUCCESS && identifier) {
    rnp_key_handle_t handle = nullptr;
    if (rnp::Library().rnp_locate_key(ffi.get(), "fingerprint", identifier, &handle) != RNP_SUCCESS || !handle)
      continue;
    rnp::Key key(handle);
    bool primary = false;
    if (rnp::Library().rnp_key_is_primary(key.get(), &primary) != RNP_SUCCESS || !primary) continue;
    fingerprints.push_back(Upper(identifier));
    if (expires) {
      // "Valid for ever" comes as the largest value; a key that was never
      // valid as 0, which here reads as long expired.
      uint64_t till = 0;
      if (rnp::Library().rnp_key_valid_till64(key.get(), &till) != RNP_SUCCESS || till == 0) till = 1;
      *expires = till == UINT64_MAX ? 0 : till;
    }
  }
  rnp::Library().rnp_identifier_iterator_destroy(iterator);
  return fingerprints;
}

const PinnedKey* KeyRing::Find(const std::string& fingerprint) const {
  const auto wanted = CompactFingerprint(fingerprint);
  for (const auto& key : keys) {
    if (key.fingerprint == wanted) return &key;
  }
  return nullptr;
}

std::vector<const PinnedKey*> KeyRing::KeysForHost(const std::string& host) const {
  std::vector<const PinnedKey*> found;
  for (const auto& key : keys) {
    if (std::any_of(key.hosts.begin(), key.hosts.end(),
                    [&](const std::string& pattern) { return HostMatches(host, pattern); })) {
      found.push_back(&key);
    }
  }
  return found;
}

bool HostMatches(const std::string& host, const std::string& pattern) { return core::HostListed({pattern}, host); }

KeyRing LoadKeyFolder(const std::filesystem::path& folder) {
  KeyRing ring;
  std::error_code error;
  std::vector<std::filesystem::path> descriptions;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".ini") descriptions.push_back(it->path());
  }
  // The same order on every machine.
  std::sort(descriptions.begin(), descriptions.end());
  for (const auto& description : descriptions) {
    const std::string label = description.filename().string();
    std::string text;
    int read_error = 0;
    if (!core::ReadWholeFile(description.string(), text, read_error)) {
      ring.problems.push_back(label + ": cannot be read");
      continue;
    }
    CSimpleIniA ini(true);
    if (ini.LoadData(text) < 0) {
      ring.problems.push_back(label + ": not a key description");
      continue;
    }
    PinnedKey key;
    key.fingerprint = CompactFingerprint(ini.GetValue(kSection, "fingerprint", ""));
    key.name = Trimmed(ini.GetValue(kSection, "name", ""));
    key.vendor = Trimmed(ini.GetValue(kSection, "vendor", ""));
    key.hosts = core::SplitHostList(ini.GetValue(kSection, "hosts", ""));
    key.release = Trimmed(ini.GetValue(kSection, "release", ""));
    key.layouts = core::SplitHostList(ini.GetValue(kSection, "layouts", ""));
    if (!IsFingerprint(key.fingerprint) || key.name.empty() || key.vendor.empty()) {
      ring.problems.push_back(label + ": needs a 40-digit fingerprint, a name and a vendor");
      continue;
    }
    key.file = description;
    key.file.replace_extension(".pgp");
    int key_error = 0;
    if (!core::ReadWholeFile(key.file.string(), key.key_data, key_error)) {
      ring.problems.push_back(label + ": its key " + key.file.filename().string() + " cannot be read");
      continue;
    }
    const auto found = PrimaryFingerprints(key.key_data, &key.expires);
    if (found.size() != 1 || found.front() != key.fingerprint) {
      ring.problems.push_back(label + ": " + key.file.filename().string() + " does not hold exactly the key " +
                              key.fingerprint);
      continue;
    }
    if (ring.Find(key.fingerprint)) {
      ring.problems.push_back(label + ": the key " + key.fingerprint + " is listed twice");
      continue;
    }
    ring.keys.push_back(std::move(key));
  }
  return ring;
}

KeyRing LoadKeyFolders(const std::vector<std::filesystem::path>& folders) {
  KeyRing ring;
  for (const auto& folder : folders) {
    auto more = LoadKeyFolder(folder);
    for (auto& key : more.keys) {
      if (ring.Find(key.fingerprint)) continue;
      ring.keys.push_back(std::move(key));
    }
    ring.problems.insert(ring.problems.end(), more.problems.begin(), more.problems.end());
  }
  return ring;
}

const KeyRing& KeyFolders::Ring() const {
  std::call_once(read_, [this] { ring_ = LoadKeyFolders(folders_); });
  return ring_;
}

std::string ExpiryDate(std::uint64_t expires) {
  const auto seconds = static_cast<std::time_t>(expires);
  std::tm utc{};
  if (!gmtime_r(&seconds, &utc)) return {};
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

std::string SpacedFingerprint(const std::string& fingerprint) {
  std::string spaced;
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i > 0 && i % 4 == 0) spaced += i == fingerprint.size() / 2 ? "  " : " ";
    spaced.push_back(fingerprint[i]);
  }
  return spaced;
}

std::string ShortFingerprint(const std::string& fingerprint) {
  if (fingerprint.size() < 12) return fingerprint;
  return fingerprint.substr(0, 4) + " " + fingerprint.substr(4, 4) + " ... " +
         fingerprint.substr(fingerprint.size() - 4);
}

}  // namespace korvela::verify
