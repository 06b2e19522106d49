#include "core/exe_paths.h"

#include <filesystem>
#include <system_error>

namespace korvela::core {

std::string ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string ExecutablePathProblem(const std::string& executable_path) {
  if (!executable_path.empty() && executable_path.front() == '/') return {};
  return "Korvela Downloader cannot tell which folder it was started from (/proc/self/exe could not be read), "
         "so it does not start: its engine module and settings are only taken from the program's own folder.";
}

std::string FolderOf(const std::string& executable_path) {
  const auto slash = executable_path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return executable_path.substr(0, slash);
}

std::string FolderWithSeparator(const std::string& executable_path) {
  auto folder = FolderOf(executable_path);
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string BrowserDataFolder(const std::string& executable_path) { return FolderOf(executable_path) + "/CustomCache"; }

}  // namespace korvela::core
