#include "update/version_text.h"

#include <cctype>
#include <charconv>
#include <system_error>

namespace korvela::update {
namespace {

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `pos`; false when there is none.
bool SkipDigits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos > start;
}

// The whole text has the form [+-]digits[.digits][(e|E)[+-]digits].
bool IsPlainDecimal(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  if (!SkipDigits(text, pos)) return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!SkipDigits(text, pos)) return false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!SkipDigits(text, pos)) return false;
  }
  return pos == text.size();
}

}  // namespace

std::optional<double> VersionNumber(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
  if (!IsPlainDecimal(text)) return std::nullopt;
  // std::from_chars never looks at the locale, but it takes no "+".
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsNewerVersion(std::string_view published, std::string_view current) {
  const auto published_number = VersionNumber(published);
  const auto current_number = VersionNumber(current);
  return published_number && current_number && *published_number > *current_number;
}

}  // namespace korvela::update
