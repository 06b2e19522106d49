#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvela::verify {

// A folder index page comes from whatever host serves the download, so what
// is kept of it is bounded: at most this many link targets, each at most
// this long. Every kept target is a piece of the page, so together they are
// no larger than the page itself (twice that where the page is not UTF-8
// and its bytes are read as Latin-1).
inline constexpr std::size_t kMaxIndexLinks = 10000;
inline constexpr std::size_t kMaxIndexLinkLength = 2048;

// The targets of the page's links (the href of every <a> element), in
// order, as an HTML parser reads them: entities undone, quoted or not,
// whatever the page's errors. Longer targets are passed over; reading stops
// once kMaxIndexLinks are kept.
std::vector<std::string> IndexLinkTargets(std::string_view html);

}  // namespace korvela::verify
