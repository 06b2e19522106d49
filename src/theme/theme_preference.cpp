#include "theme/theme_preference.h"

// CSimpleIniA works on the bytes as they are; the preference is plain ASCII,
// so none of the library's converters (which need extra libraries) is used.
// Debian's header keeps the template definitions behind SI_IMPLEMENTATION;
// this file instantiates what it uses instead of linking the prebuilt copy.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "core/file_io.h"

namespace korvela::theme {
namespace {

std::string ErrorText(int error) { return std::system_category().message(error); }

std::string FolderOfFile(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a new, empty file beside `path` that no one else uses. Its mode is
// the ordinary one for new files (0666 less the umask); the caller copies an
// existing file's mode onto it.
int CreateTemporaryBeside(const std::string& path, std::string& temporary, int& error) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = FolderOfFile(path);
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = (folder == "/" ? std::string("/") : folder + "/") + "." + base + ".tmp-" +
                std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  error = errno;
  return -1;
}

WriteOutcome Failure(const std::string& what, int error) {
  return WriteOutcome{false, what + ": " + ErrorText(error)};
}

}  // namespace

ThemeDecision DecideTheme(int darkmode_value, const SystemAppearance& system) {
  ThemeDecision decision;
  // 0..3 are modes of the dark style; anything else leaves the mode at 3.
  if (darkmode_value >= 0 && darkmode_value <= 3) decision.ThemeMode = darkmode_value;
  decision.dark_style_applied = darkmode_value > 0;
  bool dark = false;
  if (decision.dark_style_applied) {
    if (decision.ThemeMode == 1) dark = system.prefers_dark;
    if (decision.ThemeMode == 2) dark = true;
  }
  // The dark style does not take effect while high contrast is on; forcing
  // the light scheme is what makes the platform draw the light look then.
  if (system.high_contrast) dark = false;
  decision.scheme = dark ? ColorScheme::ForceDark : ColorScheme::ForceLight;
  return decision;
}

std::string PreferenceFilePath(const std::string& executable_folder) {
  std::string path = executable_folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kPreferenceFileName;
}

int ParseDarkModeValue(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return 0;
  const auto last = text.find_last_not_of(" \t\r\n");
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  // from_chars takes a leading minus but not a plus; both are integers here.
  if (*begin == '+') {
    ++begin;
    if (begin == end || *begin == '-' || *begin == '+') return 0;
  }
  int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop != end) return 0;
  return value;
}

int ReadDarkModeValue(const std::string& path) {
  std::string content;
  int error = 0;
  if (!core::ReadWholeFile(path, content, error)) return 0;
  CSimpleIniA ini(true);
  if (ini.LoadData(content) < 0) return 0;
  const char* value = ini.GetValue(kPreferenceSection, kPreferenceKey, nullptr);
  return value ? ParseDarkModeValue(value) : 0;
}

ThemeState LoadThemePreference(const std::string& executable_folder, DarkStyle& style) {
  const int value = ReadDarkModeValue(PreferenceFilePath(executable_folder));
  const ThemeDecision decision = DecideTheme(value, style.System());
  ThemeState state;
  state.ThemeMode = decision.ThemeMode;
  // What the style reports after applying is what the user sees, which can
  // differ from the request on a platform without a dark style.
  state.DarkStyleActive = style.Apply(decision.scheme);
  return state;
}

WriteOutcome WriteDarkModeValue(const std::string& path, int value) {
  std::string content;
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return Failure(path, errno);
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return Failure(path, S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);
    // A file the user has made read-only stays as it is, even though the
    // folder would allow replacing it.
    if (::access(path.c_str(), R_OK | W_OK) != 0) return Failure(path, errno);
    int error = 0;
    if (!core::ReadWholeFile(path, content, error)) return Failure(path, error);
  }

  CSimpleIniA ini(true);
  ini.SetSpaces(false);
  if (ini.LoadData(content) < 0) return Failure(path, ENOMEM);
  if (ini.SetLongValue(kPreferenceSection, kPreferenceKey, value) < 0) return Failure(path, ENOMEM);
  std::string updated;
  if (ini.Save(updated) < 0) return Failure(path, ENOMEM);

  std::string temporary;
  int error = 0;
  const int fd = CreateTemporaryBeside(path, temporary, error);
  if (fd < 0) return Failure(FolderOfFile(path), error);
  const auto discard = [&](int failure) {
    ::unlink(temporary.c_str());
    return Failure(path, failure);
  };
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    error = errno;
    ::close(fd);
    return discard(error);
  }
  if (!core::WriteAll(fd, updated, error) || ::fsync(fd) != 0) {
    if (error == 0) error = errno;
    ::close(fd);
    return discard(error);
  }
  if (::close(fd) != 0) return discard(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno);

  // The rename itself reaches the disk with the folder's entry.
  const int folder_fd = ::open(FolderOfFile(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return WriteOutcome{true, {}};
}

}  // namespace korvela::theme
