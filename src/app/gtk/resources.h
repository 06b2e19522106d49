#pragma once

namespace korvela::app {

// Registers the artwork and style sheet compiled into the program.
void RegisterResources();

}  // namespace korvela::app
