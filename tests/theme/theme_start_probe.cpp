// Runs the program's start-up theme step exactly as the program does, for
// the folder given as the only argument, and prints what came of it.

#include <adwaita.h>

#include <cstdio>

#include "theme/gtk/adw_dark_style.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  korvela::theme::AdwDarkStyle style;
  const korvela::theme::SystemAppearance system = style.System();
  const korvela::theme::ThemeState state = korvela::theme::LoadThemePreference(argv[1], style);
  AdwStyleManager* manager = adw_style_manager_get_default();
  std::printf("system_dark=%d high_contrast=%d ThemeMode=%d DarkStyleActive=%d dark=%d\n", system.prefers_dark ? 1 : 0,
              system.high_contrast ? 1 : 0, state.ThemeMode, state.DarkStyleActive ? 1 : 0,
              adw_style_manager_get_dark(manager) ? 1 : 0);
  return 0;
}
