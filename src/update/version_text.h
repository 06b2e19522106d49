#pragma once

#include <optional>
#include <string_view>

namespace korvela::update {

// The number a version text stands for. Characters 0 to 32 are trimmed from
// both ends first; what remains must be a plain decimal number: an optional
// sign, digits, optionally "." and more digits, optionally an exponent. The
// point is always "." whatever the locale. Anything else ("1,8", "nan",
// "inf", "0x1p3", "1.8beta", an empty text, a value out of range) gives no
// number.
std::optional<double> VersionNumber(std::string_view text);

// True when both texts convert and the published number is strictly greater
// than the current one. Versions compare as numbers, so "1.10" is lower than
// "1.7" and "1.70" equals it.
bool IsNewerVersion(std::string_view published, std::string_view current);

}  // namespace korvela::update
