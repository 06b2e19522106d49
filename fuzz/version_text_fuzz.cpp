// The version text conversion: no crash on any text, and the results agree
// with each other (a number that converts is finite, compares equal to
// itself, and IsNewerVersion follows the numbers).

#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "update/version_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvela::update::IsNewerVersion;
  using korvela::update::VersionNumber;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto number = VersionNumber(text);
  if (number && !std::isfinite(*number)) korvela::fuzz::Fail("a version number that is not finite");
  if (IsNewerVersion(text, text)) korvela::fuzz::Fail("a version newer than itself");

  // Split the input in two: the published and the current text.
  const std::size_t half = size / 2;
  const std::string_view published = text.substr(0, half);
  const std::string_view current = text.substr(half);
  const auto p = VersionNumber(published);
  const auto c = VersionNumber(current);
  const bool expected = p && c && *p > *c;
  if (IsNewerVersion(published, current) != expected) korvela::fuzz::Fail("IsNewerVersion disagrees with the numbers");
  if (expected && IsNewerVersion(current, published)) korvela::fuzz::Fail("both versions newer than each other");
  return 0;
}
