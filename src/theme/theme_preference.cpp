#include "theme/theme_preference.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/ini_file.h"

namespace korvela::theme {
namespace {

WriteOutcome Failure(const std::string& what, int error) {
  return core::Outcome::Failure(what + ": " + core::ErrorText(error));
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

  // Flushed and renamed over the old file, which lends the new one its mode.
  return core::ReplaceFileContents(path, updated);
}

}  // namespace korvela::theme
