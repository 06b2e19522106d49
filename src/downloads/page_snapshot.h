#pragma once

#include <string>
#include <vector>

namespace korvela::downloads {

// The page that was shown when a download started, as far as a published
// checksum may be read from it.
struct PageSnapshot {
  std::string address;
  std::string text;                // what the page shows, as plain text
  std::vector<std::string> links;  // the absolute addresses it links to

  bool operator==(const PageSnapshot&) const = default;
};

}  // namespace korvela::downloads
