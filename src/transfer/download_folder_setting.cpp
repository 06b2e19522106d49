#include "transfer/download_folder_setting.h"

// As in the dark-mode preference: bytes as they are, no converter, and the
// template definitions instantiated here.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/file_io.h"

namespace korvela::transfer {
namespace {

namespace fs = std::filesystem;

std::string SettingPath(const std::string& executable_folder) {
  std::string path = executable_folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kDownloadFolderFileName;
}

std::string ErrorText(int error) { return std::system_category().message(error); }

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

std::string WriteDownloadFolderSetting(const std::string& executable_folder, const fs::path& folder) {
  const std::string path = SettingPath(executable_folder);
  const std::string value = folder.lexically_normal().string();
  if (!folder.is_absolute() || HasControlCharacters(value)) {
    return "The folder " + folder.string() + " cannot be kept: it is not a full path.";
  }
  std::string content;
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return path + ": " + ErrorText(errno);
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return path + ": " + ErrorText(S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
    int error = 0;
    if (!core::ReadWholeFile(path, content, error)) return path + ": " + ErrorText(error);
  }
  CSimpleIniA ini(true);
  ini.SetSpaces(false);
  if (ini.LoadData(content) < 0 || ini.SetValue(kDownloadFolderSection, kDownloadFolderKey, value.c_str()) < 0) {
    return path + ": " + ErrorText(ENOMEM);
  }
  std::string updated;
  if (ini.Save(updated) < 0) return path + ": " + ErrorText(ENOMEM);

  static std::atomic<unsigned> counter{0};
  const std::string temporary = SettingPath(executable_folder) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter++);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return executable_folder + ": " + ErrorText(errno);
  if (exists) ::fchmod(fd, existing.st_mode & 07777);
  int write_error = 0;
  if (!core::WriteAll(fd, updated, write_error) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return path + ": " + ErrorText(error);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return path + ": " + ErrorText(error);
  }
  const int folder_fd = ::open(executable_folder.empty() ? "." : executable_folder.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return {};
}

}  // namespace korvela::transfer
