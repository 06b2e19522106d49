#pragma once

#include <string>

namespace korvela::update {

inline constexpr const char* kUpdateSection = "UPDATES";
inline constexpr const char* kVersionKey = "ver_final";
inline constexpr const char* kMissingVersion = "default value";

// The value of "ver_final" in section "UPDATES" of the INI file at `path`,
// names compared without regard to case. A missing section or key, or a file
// that cannot be read, gives "default value"; a key present with an empty
// value gives the empty text.
std::string ReadPublishedVersion(const std::string& path);

}  // namespace korvela::update
