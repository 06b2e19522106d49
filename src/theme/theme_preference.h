#pragma once

#include <string>

namespace korvela::theme {

// The look chosen for this run.
struct ThemeState {
  int ThemeMode = 3;
  bool DarkStyleActive = false;
};

// Reads the theme preference beside the executable before any window exists.
ThemeState LoadThemePreference(const std::string& executable_folder);

}  // namespace korvela::theme
