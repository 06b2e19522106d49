#include "transfer/download_folder_setting.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/ini_file.h"

namespace korvela::transfer {
namespace {

namespace fs = std::filesystem;

std::string SettingPath(const std::string& executable_folder) {
  std::string path = executable_folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kDownloadFolderFileName;
}

bool HasControlCharacters(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> ReadDownloadFolderSetting(const std::string& executable_folder) {
  std::string content;
  int error = 0;
  if (!core::ReadWholeFile(SettingPath(executable_folder), content, error)) return std::nullopt;
  CSimpleIniA ini(true);
  if (ini.LoadData(content) < 0) return std::nullopt;
  const char* value = ini.GetValue(kDownloadFolderSection, kDownloadFolderKey, nullptr);
  if (!value || *value == '\0' || HasControlCharacters(value)) return std::nullopt;
  const fs::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  std::error_code status_error;
  if (!fs::is_directory(folder, status_error)) return std::nullopt;
  return folder.lexically_normal();
}

core::Outcome WriteDownloadFolderSetting(const std::string& executable_folder, const fs::path& folder) {
  const std::string path = SettingPath(executable_folder);
  const std::string value = folder.lexically_normal().string();
  if (!folder.is_absolute() || HasControlCharacters(value)) {
    return core::Outcome::Failure("The folder " + folder.string() + " cannot be kept: it is not a full path.");
  }
  const auto failure = [&](int error) { return core::Outcome::Failure(path + ": " + core::ErrorText(error)); };
  std::string content;
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return failure(errno);
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return failure(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
    int error = 0;
    if (!core::ReadWholeFile(path, content, error)) return failure(error);
  }
  CSimpleIniA ini(true);
  ini.SetSpaces(false);
  if (ini.LoadData(content) < 0 || ini.SetValue(kDownloadFolderSection, kDownloadFolderKey, value.c_str()) < 0) {
    return failure(ENOMEM);
  }
  std::string updated;
  if (ini.Save(updated) < 0) return failure(ENOMEM);
  return core::ReplaceFileContents(path, updated);
}

}  // namespace korvela::transfer
