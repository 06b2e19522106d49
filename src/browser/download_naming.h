#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace korvela::browser {

// A file name that is safe to create inside the download folder, made from
// what a server or page suggests: no path separators or parent references,
// no leading dots (no hidden files), no control characters, and at most 200
// bytes without cutting a UTF-8 character. An empty result becomes
// "download".
std::string SafeDownloadName(const std::string& suggested);

// The first of "name.ext", "name (1).ext", "name (2).ext", ... inside folder
// that neither exists on disk nor is reserved by a running download.
std::filesystem::path UniqueDownloadPath(const std::filesystem::path& folder, const std::string& safe_name,
                                         const std::set<std::filesystem::path>& reserved);

// The temporary name a running download writes to, beside its target.
std::filesystem::path PartialDownloadPath(const std::filesystem::path& target);

}  // namespace korvela::browser
