#pragma once

#include <string>

namespace korvela::core {

// Full path of the running executable, resolved through /proc/self/exe.
std::string ExecutablePath();

// Empty when the program may start from this executable path; otherwise
// why not. The engine module and the settings are only ever taken from the
// program's own absolute folder: without one (the path could not be read),
// they would come from, and go to, whatever the current folder is.
std::string ExecutablePathProblem(const std::string& executable_path);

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
