#include "media/fat_names.h"

#include <algorithm>
#include <set>
#include <string>

namespace korvela::media {
namespace {

constexpr std::size_t kLabelLength = 11;
constexpr std::size_t kLongNameUnits = 255;

// The UTF-16 units of UTF-8 `text`, or nothing for malformed UTF-8.
std::optional<std::size_t> Utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
      length = 4;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

// Folding for FAT's case-blind compare; ASCII is what Windows discs use,
// and other letters are compared as they are.
std::string Folded(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded;
}

}  // namespace

std::string FatLabel(std::string_view volume_name) {
  std::string label;
  for (const char c : volume_name) {
    if (label.size() == kLabelLength) break;
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      label += static_cast<char>(std::toupper(u));
    } else if (c == '-' || c == '_') {
      label += c;
    } else if ((u & 0xC0) != 0x80) {  // one '_' for each character, not for each byte
      label += '_';
    }
  }
  while (!label.empty() && label.back() == '_') label.pop_back();
  return label.empty() ? "WINDOWS" : label;
}

bool FatCanHoldName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return false;
  }
  const auto units = Utf16Units(name);
  return units && *units <= kLongNameUnits;
}

std::optional<std::string> FirstPathFatCannotHold(const std::vector<DiscEntry>& entries) {
  std::set<std::string> seen;
  for (const DiscEntry& entry : entries) {
    const auto slash = entry.path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(entry.path) : std::string_view(entry.path).substr(slash + 1);
    if (!FatCanHoldName(name)) return entry.path;
    if (!seen.insert(Folded(entry.path)).second) return entry.path;
  }
  return std::nullopt;
}

}  // namespace korvela::media
