#pragma once

#include "theme/theme_preference.h"

namespace korvela::theme {

// The desktop's dark style through libadwaita's style manager. Creating it
// initialises libadwaita, which opens the display; this has to happen before
// any window exists so that every window is drawn with the chosen look.
class AdwDarkStyle final : public DarkStyle {
 public:
  AdwDarkStyle();

  // The desktop's colour-scheme preference and its high-contrast setting,
  // as libadwaita reads them (the settings portal, or GSettings without one).
  SystemAppearance System() override;
  bool Apply(ColorScheme scheme) override;
};

}  // namespace korvela::theme
