#include "downloads/download_texts.h"

#include <cstdio>

namespace korvela::downloads {

std::string FormatBytes(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < 1000ULL * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  }
  return text;
}

std::string UnannouncedLimitReason(std::uint64_t limit) {
  return "The server did not say how large the file is, and it passed " + FormatBytes(limit) +
         ": the download was stopped.";
}

}  // namespace korvela::downloads
