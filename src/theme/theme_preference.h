#pragma once

#include <string>

#include "core/outcome.h"

namespace korvela::theme {

// The preference file beside the executable and its one value.
inline constexpr const char* kPreferenceFileName = "darkmode.ini";
inline constexpr const char* kPreferenceSection = "darkmodesetting";
inline constexpr const char* kPreferenceKey = "darkmode";

// The look chosen for this run.
struct ThemeState {
  // The mode the dark style works with: 0 system default, 1 follow the
  // system, 2 always dark, 3 always light.
  int ThemeMode = 3;
  // True exactly when the dark look is in effect for this run.
  bool DarkStyleActive = false;
};

// What the desktop tells applications about its own look, read once at start.
struct SystemAppearance {
  bool prefers_dark = false;
  bool high_contrast = false;
};

// The colour scheme the application asks the platform's style for. The
// choice is made once at start, so a run keeps one look throughout even if
// the desktop changes its preference while the program runs.
enum class ColorScheme { ForceLight, ForceDark };

// What one value of the preference gives at start-up.
struct ThemeDecision {
  int ThemeMode = 3;
  // Whether the dark style is applied at all (values above 0).
  bool dark_style_applied = false;
  ColorScheme scheme = ColorScheme::ForceLight;

  bool DarkLook() const { return scheme == ColorScheme::ForceDark; }
};

// Maps a preference value onto the mode and the scheme to request. Values of
// 0 and below never apply the dark style, and they must still look light on a
// desktop that prefers dark, so they force the light scheme. High contrast
// always gives the light look.
ThemeDecision DecideTheme(int darkmode_value, const SystemAppearance& system);

// The platform's style: the desktop's preference, and the scheme to apply.
class DarkStyle {
 public:
  virtual ~DarkStyle() = default;
  // The desktop's preference before the application requests any scheme.
  virtual SystemAppearance System() = 0;
  // Requests the scheme; the result is whether the dark look is in effect
  // afterwards, as the style itself reports it.
  virtual bool Apply(ColorScheme scheme) = 0;
};

// The preference file's path for the given folder: the folder, one
// separator, then the file name.
std::string PreferenceFilePath(const std::string& executable_folder);

// The integer a value text stands for, in decimal with an optional sign;
// anything else (empty, fractions, trailing text, out of range) reads as 0.
int ParseDarkModeValue(const std::string& text);

// Reads the preference; a missing file, section or key, or a value that is
// not an integer, reads as 0. Section and key names compare without regard
// to case.
int ReadDarkModeValue(const std::string& path);

// Reads the preference beside the executable and applies the resulting
// scheme before any window exists. It never creates the file.
ThemeState LoadThemePreference(const std::string& executable_folder, DarkStyle& style);

// Whether the preference was written and, when not, why, for the user.
using WriteOutcome = core::Outcome;

// Sets the preference to `value`, keeping every other section and key of an
// existing file. The new content goes to a temporary file in the same folder
// that is flushed to the disk and then renamed over the old one, so the file
// is complete on the disk when this returns and is never left half written.
// An existing file that cannot be read, or that is not writable, is left
// alone and reported as a failure, as is a folder that cannot be written.
WriteOutcome WriteDarkModeValue(const std::string& path, int value);

}  // namespace korvela::theme
