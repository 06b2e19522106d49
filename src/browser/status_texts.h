#pragma once

#include <string>

namespace korvela::browser {

inline constexpr const char* kNavigatingText = "Navigating...";
inline constexpr const char* kCertificateErrorText = "Server certificate error detected";

// "Navigation completed. HTTP Status code: 200"; 0 when there was no answer.
inline std::string NavigationCompletedText(int status_code) {
  return "Navigation completed. HTTP Status code: " + std::to_string(status_code);
}

}  // namespace korvela::browser
