#include "transfer/digest_header.h"

#include <strings.h>

#include <optional>
#include <string>

namespace korvela::transfer {
namespace {

using verify::HashAlgorithm;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<HashAlgorithm> AlgorithmOf(std::string_view name) {
  struct Known {
    const char* name;
    HashAlgorithm algorithm;
  };
  static constexpr Known kKnown[] = {{"SHA-256", HashAlgorithm::Sha256},
                                     {"SHA-512", HashAlgorithm::Sha512},
                                     {"SHA", HashAlgorithm::Sha1},
                                     {"MD5", HashAlgorithm::Md5}};
  for (const auto& known : kKnown) {
    if (name.size() == std::char_traits<char>::length(known.name) &&
        strncasecmp(name.data(), known.name, name.size()) == 0) {
      return known.algorithm;
    }
  }
  return std::nullopt;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 with its padding: nothing for anything else.
std::optional<std::string> Base64Decoded(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace

std::vector<MetalinkHash> ReadDigestHeader(std::string_view value) {
  std::vector<MetalinkHash> hashes;
  std::size_t entries = 0;
  while (!value.empty() && entries < kMaxDigestEntries) {
    const auto comma = value.find(',');
    const std::string_view entry = Trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    ++entries;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const auto algorithm = AlgorithmOf(Trimmed(entry.substr(0, equals)));
    if (!algorithm) continue;
    const auto bytes = Base64Decoded(Trimmed(entry.substr(equals + 1)));
    if (!bytes || bytes->size() * 2 != verify::HexLength(*algorithm)) continue;
    hashes.push_back({*algorithm, Hex(*bytes)});
  }
  return hashes;
}

const MetalinkHash* StrongestHash(const std::vector<MetalinkHash>& hashes) {
  const MetalinkHash* strongest = nullptr;
  for (const auto& hash : hashes) {
    if (!strongest || verify::Strength(hash.algorithm) > verify::Strength(strongest->algorithm)) strongest = &hash;
  }
  return strongest;
}

}  // namespace korvela::transfer
