#include "theme/theme_preference.h"

namespace korvela::theme {

ThemeState LoadThemePreference(const std::string&) { return ThemeState{}; }

}  // namespace korvela::theme
