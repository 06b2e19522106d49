#include "verify/checksum_text.h"

#include <algorithm>
#include <cctype>

#include "verify/sha256.h"

namespace korvela::verify {
namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void AddOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Every 64-digit hex value in the text that stands on its own (not part of a
// longer word, such as a SHA-512 value), in lower case.
std::vector<std::string> HexTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!IsAlnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && IsAlnum(text[end])) ++end;
    const auto word = text.substr(i, end - i);
    if (IsSha256Hex(word)) AddOnce(tokens, LowerHex(word));
    i = end;
  }
  return tokens;
}

// coreutils writes a name with a backslash or a line break as "\\" and "\n"
// and marks the line with a leading backslash.
std::string Unescape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      ++i;
      out.push_back(name[i] == 'n' ? '\n' : name[i]);
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

struct Tag {
  std::string_view text;
  HashAlgorithm algorithm;
};

// The BSD form's tags, longer ones first where one starts another. OpenSSL
// writes "SHA256(NAME)= HASH" and, since version 3, "SHA2-256(NAME)= HASH";
// b2sum --tag writes "BLAKE2b (NAME) = HASH".
constexpr Tag kTags[] = {
    {"SHA2-256", HashAlgorithm::Sha256},
    {"SHA-256", HashAlgorithm::Sha256},
    {"SHA256", HashAlgorithm::Sha256},
    {"SHA2-512", HashAlgorithm::Sha512},
    {"SHA-512", HashAlgorithm::Sha512},
    {"SHA512", HashAlgorithm::Sha512},
    {"SHA-1", HashAlgorithm::Sha1},
    {"SHA1", HashAlgorithm::Sha1},
    {"MD5", HashAlgorithm::Md5},
    {"BLAKE2b-512", HashAlgorithm::Blake2b512},
    {"BLAKE2B-512", HashAlgorithm::Blake2b512},
    {"BLAKE2b", HashAlgorithm::Blake2b512},
    {"BLAKE2B", HashAlgorithm::Blake2b512},
};

std::optional<ChecksumEntry> ParseBsdLine(std::string_view line) {
  // "SHA256 (NAME) = HASH"
  std::string_view rest;
  std::optional<HashAlgorithm> algorithm;
  for (const auto& tag : kTags) {
    if (StartsWith(line, tag.text)) {
      rest = line.substr(tag.text.size());
      algorithm = tag.algorithm;
      break;
    }
  }
  if (!algorithm) return std::nullopt;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '(') return std::nullopt;
  // The name itself may hold ") = ": the hash follows the last one.
  const auto close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto name = rest.substr(1, close - 1);
  auto tail = Trim(rest.substr(close + 1));
  if (tail.empty() || tail.front() != '=') return std::nullopt;
  tail = Trim(tail.substr(1));
  if (!IsHexOfLength(tail, HexLength(*algorithm)) || name.empty()) return std::nullopt;
  return ChecksumEntry{std::string(name), LowerHex(tail), *algorithm};
}

std::optional<HashAlgorithm> AlgorithmOfLength(std::size_t length, std::optional<HashAlgorithm> hint) {
  switch (length) {
    case 32:
      return HashAlgorithm::Md5;
    case 40:
      return HashAlgorithm::Sha1;
    case 64:
      return HashAlgorithm::Sha256;
    case 128:
      return hint == HashAlgorithm::Blake2b512 ? HashAlgorithm::Blake2b512 : HashAlgorithm::Sha512;
    default:
      return std::nullopt;
  }
}

std::optional<ChecksumEntry> ParseGnuLine(std::string_view line, std::optional<HashAlgorithm> hint) {
  const bool escaped = !line.empty() && line.front() == '\\';
  if (escaped) line.remove_prefix(1);
  std::size_t length = 0;
  while (length < line.size() && std::isxdigit(static_cast<unsigned char>(line[length]))) ++length;
  const auto algorithm = AlgorithmOfLength(length, hint);
  if (!algorithm) return std::nullopt;
  const auto hash = LowerHex(line.substr(0, length));
  auto rest = line.substr(length);
  if (rest.empty()) return ChecksumEntry{{}, hash, *algorithm};
  if (!IsBlank(rest.front())) return std::nullopt;  // not a hex value on its own
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
  if (rest.empty()) return ChecksumEntry{{}, hash, *algorithm};
  return ChecksumEntry{escaped ? Unescape(rest) : std::string(rest), hash, *algorithm};
}

// A word of page text that names some file: a stem, a dot and a short
// extension with at least one letter ("image.iso", "SHA256SUMS.txt"), with
// surrounding punctuation ignored.
bool NamesAFile(std::string_view word) {
  while (!word.empty() && std::string_view("([{<\"'").find(word.front()) != std::string_view::npos) {
    word.remove_prefix(1);
  }
  while (!word.empty() && std::string_view(")]}>\"',;:.!?").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = word.substr(dot + 1);
  if (extension.size() < 2 || extension.size() > 4) return false;
  bool letter = false;
  for (char c : extension) {
    if (!IsAlnum(c)) return false;
    letter = letter || std::isalpha(static_cast<unsigned char>(c));
  }
  return letter;
}

bool LineNamesAFile(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t end = i;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > i && NamesAFile(line.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// Characters that continue a file name, so that "image.iso" is not found in
// "image.iso.torrent" or "my-image.iso".
bool ContinuesName(char c) { return IsAlnum(c) || c == '_' || c == '-' || c == '+' || c == '~'; }

// How many non-empty lines below a name may still belong to its entry.
constexpr std::size_t kLinesBelow = 3;

bool MentionsName(std::string_view line, std::string_view name) {
  if (name.empty()) return false;
  for (auto at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    const bool clean_start = at == 0 || !(ContinuesName(line[at - 1]) || line[at - 1] == '.');
    const auto after = at + name.size();
    bool clean_end = after == line.size() || !ContinuesName(line[after]);
    // A dot ends a sentence, but "image.iso.sha256" is another file.
    if (clean_end && after < line.size() && line[after] == '.') {
      clean_end = after + 1 == line.size() || !ContinuesName(line[after + 1]);
    }
    if (clean_start && clean_end) return true;
  }
  return false;
}

}  // namespace

std::string SignedText(std::string_view text) {
  const auto lines = Lines(text);
  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]) != "-----BEGIN PGP SIGNED MESSAGE-----") ++i;
  if (i == lines.size()) return std::string(text);
  // Armour headers ("Hash: SHA256") up to the first empty line.
  ++i;
  while (i < lines.size() && !Trim(lines[i]).empty()) ++i;
  if (i == lines.size()) return {};
  ++i;
  std::string signed_text;
  for (; i < lines.size(); ++i) {
    if (Trim(lines[i]) == "-----BEGIN PGP SIGNATURE-----") return signed_text;
    std::string_view line = lines[i];
    if (StartsWith(line, "- ")) line.remove_prefix(2);
    signed_text.append(line);
    signed_text.push_back('\n');
  }
  return {};  // no signature follows: not a clear-signed message after all
}

std::vector<ChecksumEntry> ParseChecksumEntries(std::string_view text, std::optional<HashAlgorithm> hint) {
  std::vector<ChecksumEntry> entries;
  const std::string content = SignedText(text);
  for (auto line : Lines(content)) {
    // Leading blanks are allowed; trailing ones are not part of a name.
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto entry = ParseBsdLine(line)) {
      entries.push_back(std::move(*entry));
    } else if (auto gnu = ParseGnuLine(line, hint)) {
      entries.push_back(std::move(*gnu));
    }
  }
  return entries;
}

std::vector<ChecksumEntry> ParseChecksumFile(std::string_view text) {
  auto entries = ParseChecksumEntries(text);
  std::erase_if(entries, [](const ChecksumEntry& entry) { return entry.algorithm != HashAlgorithm::Sha256; });
  return entries;
}

std::optional<HashAlgorithm> AlgorithmInFileName(std::string_view file_name) {
  std::string lower(file_name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
  if (has("sha512") || has("sha-512")) return HashAlgorithm::Sha512;
  if (has("b2sum") || has("blake2")) return HashAlgorithm::Blake2b512;
  if (has("sha256") || has("sha-256")) return HashAlgorithm::Sha256;
  if (has("sha1") || has("sha-1")) return HashAlgorithm::Sha1;
  if (has("md5")) return HashAlgorithm::Md5;
  return std::nullopt;
}

std::string EntryBaseName(std::string_view name) {
  if (!name.empty() && name.front() == '*') name.remove_prefix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

std::vector<std::string> ChecksumsFor(const std::vector<ChecksumEntry>& entries, const std::vector<std::string>& names,
                                      bool accept_lone) {
  std::vector<std::string> found;
  for (const auto& entry : entries) {
    if (entry.name.empty()) continue;
    const auto base = EntryBaseName(entry.name);
    if (std::find(names.begin(), names.end(), base) != names.end()) AddOnce(found, entry.hash);
  }
  if (found.empty() && accept_lone && entries.size() == 1) found.push_back(entries.front().hash);
  return found;
}

namespace {

// The values of the strongest algorithm for which `values_of` finds any,
// given the entries of each algorithm in turn.
template <typename ValuesOf>
std::optional<PublishedChecksums> StrongestFound(const std::vector<ChecksumEntry>& entries, ValuesOf values_of) {
  std::optional<PublishedChecksums> best;
  for (auto algorithm : {HashAlgorithm::Sha512, HashAlgorithm::Blake2b512, HashAlgorithm::Sha256, HashAlgorithm::Sha1,
                         HashAlgorithm::Md5}) {
    std::vector<ChecksumEntry> of_algorithm;
    for (const auto& entry : entries) {
      if (entry.algorithm == algorithm) of_algorithm.push_back(entry);
    }
    if (of_algorithm.empty()) continue;
    auto values = values_of(of_algorithm);
    if (values.empty()) continue;
    if (!best || Strength(algorithm) > Strength(best->algorithm)) best = PublishedChecksums{algorithm, values};
  }
  return best;
}

}  // namespace

std::optional<PublishedChecksums> BestChecksumsFor(const std::vector<ChecksumEntry>& entries,
                                                   const std::vector<std::string>& names, bool per_image_file) {
  return StrongestFound(entries, [&](const std::vector<ChecksumEntry>& of_algorithm) {
    // A per-image file lists one image, perhaps in several algorithms.
    const bool single = per_image_file && of_algorithm.size() == 1;
    return ChecksumsFor(of_algorithm, names, single);
  });
}

namespace {

// An entry's name without a leading "*" or "./": the path the list gives.
std::string_view EntryPath(std::string_view name) {
  if (!name.empty() && name.front() == '*') name.remove_prefix(1);
  while (StartsWith(name, "./")) name.remove_prefix(2);
  return name;
}

bool PathEndsWith(std::string_view path, std::string_view tail) {
  if (tail.empty() || path.size() < tail.size() || path.substr(path.size() - tail.size()) != tail) return false;
  return path.size() == tail.size() || path[path.size() - tail.size() - 1] == '/';
}

// The values of one algorithm's entries for the download, by the rules of
// EntryMatch.
std::vector<std::string> MatchingValues(const std::vector<ChecksumEntry>& entries, const EntryMatch& match) {
  std::vector<const ChecksumEntry*> named;
  for (const auto& entry : entries) {
    if (entry.name.empty()) continue;
    if (std::find(match.names.begin(), match.names.end(), EntryBaseName(entry.name)) != match.names.end())
      named.push_back(&entry);
  }
  std::vector<std::string> found;
  for (const auto* entry : named) AddOnce(found, entry->hash);
  if (found.size() > 1) {
    // The same name with different values: only the entry in the file's own
    // folder tells which one is the download's.
    std::vector<std::string> placed;
    for (const auto* entry : named) {
      const auto path = EntryPath(entry->name);
      if (std::any_of(match.paths.begin(), match.paths.end(),
                      [&](const std::string& address_path) { return PathEndsWith(address_path, path); }))
        AddOnce(placed, entry->hash);
    }
    const bool several_places = std::any_of(named.begin(), named.end(), [&](const ChecksumEntry* entry) {
      return EntryPath(entry->name) != EntryPath(named.front()->name);
    });
    if (several_places) return placed.size() == 1 ? placed : std::vector<std::string>{};
  }
  if (!found.empty() || !match.per_image_file || entries.size() != 1) return found;
  const auto& lone = entries.front();
  const bool lone_is_ours = lone.name.empty() || std::find(match.lone_names.begin(), match.lone_names.end(),
                                                           EntryBaseName(lone.name)) != match.lone_names.end();
  if (lone_is_ours) found.push_back(lone.hash);
  return found;
}

}  // namespace

std::optional<PublishedChecksums> BestChecksumsFor(const std::vector<ChecksumEntry>& entries, const EntryMatch& match) {
  return StrongestFound(
      entries, [&](const std::vector<ChecksumEntry>& of_algorithm) { return MatchingValues(of_algorithm, match); });
}

std::vector<std::string> ChecksumsOnPage(std::string_view page_text, const std::vector<std::string>& all_names) {
  // A name without an extension ("download", "latest", as addresses like
  // /get/latest give) is an ordinary word in a page's text.
  std::vector<std::string> names;
  for (const auto& name : all_names) {
    const auto dot = name.find('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) names.push_back(name);
  }
  if (names.empty()) return {};
  const auto lines = Lines(page_text);
  std::vector<std::string> found;
  auto mentions = [&](std::string_view line) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return MentionsName(line, name); });
  };
  // The hashes of the line above, unless it names some file of its own, in
  // which case they are that file's.
  auto neighbour = [&](std::size_t index) -> std::vector<std::string> {
    if (mentions(lines[index]) || LineNamesAFile(lines[index])) return {};
    return HexTokens(lines[index]);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!mentions(lines[i])) continue;
    auto hashes = HexTokens(lines[i]);
    // Below the name: a few more lines of the same entry (its size, a
    // label), up to the next line that names a file.
    for (std::size_t j = i + 1, seen = 0; hashes.empty() && j < lines.size() && seen < kLinesBelow; ++j) {
      if (Trim(lines[j]).empty()) continue;
      ++seen;
      if (mentions(lines[j]) || LineNamesAFile(lines[j])) break;
      hashes = HexTokens(lines[j]);
    }
    if (hashes.empty()) {
      for (std::size_t j = i; j-- > 0;) {
        if (Trim(lines[j]).empty()) continue;
        hashes = neighbour(j);
        break;
      }
    }
    for (auto& hash : hashes) AddOnce(found, std::move(hash));
  }
  return found;
}

std::optional<std::string> PastedChecksum(std::string_view text) {
  const auto tokens = HexTokens(text);
  if (tokens.size() == 1) return tokens.front();
  if (!tokens.empty()) return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (IsSha256Hex(digits)) return LowerHex(digits);
  return std::nullopt;
}

}  // namespace korvela::verify
