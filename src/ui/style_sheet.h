#pragma once

namespace korvela::ui {

// Installs the application's style sheet for the default display, once.
void InstallStyleSheet();

}  // namespace korvela::ui
