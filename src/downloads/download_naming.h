#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace korvela::downloads {

// A file name that is safe to create inside the download folder, made from
// what a server or page suggests: no path separators or parent references,
// no leading dots (no hidden files), no control characters, and at most 200
// bytes without cutting a UTF-8 character. An empty result becomes
// "download".
std::string SafeDownloadName(const std::string& suggested);

// "name.ext" for 0, "name (n).ext" for n > 0: the names tried in turn when
// the first one is taken.
std::string NumberedDownloadName(const std::string& safe_name, int n);

// The first of "name.ext", "name (1).ext", "name (2).ext", ... inside folder
// that neither exists on disk nor is reserved by a running download.
std::filesystem::path UniqueDownloadPath(const std::filesystem::path& folder, const std::string& safe_name,
                                         const std::set<std::filesystem::path>& reserved);

// The file a running download writes to: "NAME.part" in the private
// in-flight folder of the target's folder.
std::filesystem::path PartialDownloadPath(const std::filesystem::path& target);
std::string PartialDownloadName(const std::string& target_name);

}  // namespace korvela::downloads
