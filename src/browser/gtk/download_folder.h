#pragma once

#include <filesystem>

namespace korvela::browser {

// The user's download folder as the desktop names it (XDG user dirs), or
// ~/Downloads when none is set.
std::filesystem::path DefaultDownloadFolder();

}  // namespace korvela::browser
