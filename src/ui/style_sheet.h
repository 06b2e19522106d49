#pragma once

namespace korvela::ui {

// Installs the application's style sheet for the default display, once,
// and, once the platform style is set up, the dark look's colours, which
// follow the dark look while the program runs. Calling it again after the
// platform style has been set up adds the latter.
void InstallStyleSheet();

}  // namespace korvela::ui
