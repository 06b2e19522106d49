#pragma once

#include <string>

namespace korvela::core {

// Full path of the running executable, resolved through /proc/self/exe.
std::string ExecutablePath();

// The folder of an executable path without a trailing separator, except that
// the root folder keeps its separator ("/").
std::string FolderOf(const std::string& executable_path);

// The folder of an executable path followed by one separator: the base for
// files kept beside the executable.
std::string FolderWithSeparator(const std::string& executable_path);

// The browser profile folder: the executable's folder immediately followed by
// "/CustomCache". At the root this yields "//CustomCache", two separators in a
// row, which the file system treats like one.
std::string BrowserDataFolder(const std::string& executable_path);

}  // namespace korvela::core
