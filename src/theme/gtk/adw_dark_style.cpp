#include "theme/gtk/adw_dark_style.h"

#include <adwaita.h>

namespace korvela::theme {

AdwDarkStyle::AdwDarkStyle() { adw_init(); }

SystemAppearance AdwDarkStyle::System() {
  AdwStyleManager* manager = adw_style_manager_get_default();
  // With the default scheme the style manager's answer is the desktop's own
  // preference; a scheme requested earlier would hide it.
  const AdwColorScheme requested = adw_style_manager_get_color_scheme(manager);
  if (requested != ADW_COLOR_SCHEME_DEFAULT) adw_style_manager_set_color_scheme(manager, ADW_COLOR_SCHEME_DEFAULT);
  SystemAppearance system;
  system.prefers_dark = adw_style_manager_get_dark(manager);
  system.high_contrast = adw_style_manager_get_high_contrast(manager);
  if (requested != ADW_COLOR_SCHEME_DEFAULT) adw_style_manager_set_color_scheme(manager, requested);
  return system;
}

bool AdwDarkStyle::Apply(ColorScheme scheme) {
  AdwStyleManager* manager = adw_style_manager_get_default();
  adw_style_manager_set_color_scheme(
      manager, scheme == ColorScheme::ForceDark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
  return adw_style_manager_get_dark(manager);
}

}  // namespace korvela::theme
