#pragma once

#include "core/origins.h"

namespace korvela::app {

struct RunOptions {
  // The outside sites; the program uses the build's defaults, test programs
  // point single sites at loopback servers.
  core::Origins origins = core::DefaultOrigins();
};

// Runs the program: theme preference, engine loader, main window, message
// loop. Returns the process's exit code.
int Run(const RunOptions& options = {});

}  // namespace korvela::app
