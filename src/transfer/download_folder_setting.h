#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/outcome.h"

namespace korvela::transfer {

// The download folder the user chose, kept beside the executable the way
// the dark-mode preference is. Without a choice the desktop's download
// folder is used.
inline constexpr const char* kDownloadFolderFileName = "downloadfolder.ini";
inline constexpr const char* kDownloadFolderSection = "downloads";
inline constexpr const char* kDownloadFolderKey = "folder";

// The chosen folder, or nothing when there is no choice, or when the value
// is not an absolute path of an existing folder (a drive that is not
// attached, a hand-edited file): the default applies then.
std::optional<std::filesystem::path> ReadDownloadFolderSetting(const std::string& executable_folder);

// Keeps `folder` as the choice, leaving every other section and key of the
// file as it was. The file is replaced in one step (a temporary file beside
// it, flushed, then renamed). When it fails, the outcome says why, for the
// user.
core::Outcome WriteDownloadFolderSetting(const std::string& executable_folder, const std::filesystem::path& folder);

}  // namespace korvela::transfer
