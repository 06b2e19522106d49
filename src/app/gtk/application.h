#pragma once

#include <optional>
#include <string>

#include "core/origins.h"

namespace korvela::app {

struct RunOptions {
  // The outside sites; the program uses the build's defaults, test programs
  // point single sites at loopback servers.
  core::Origins origins = core::DefaultOrigins();
  // The program file as /proc/self/exe names it; test programs may name
  // another (or an unreadable one, as empty) to see what start-up does.
  std::optional<std::string> executable_path;
};

// Runs the program: theme preference, engine loader, main window, message
// loop. Returns the process's exit code.
int Run(const RunOptions& options = {});

}  // namespace korvela::app
