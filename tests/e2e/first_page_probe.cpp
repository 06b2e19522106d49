// The program exactly as shipped, except that its first page (the "Linux
// Mint" row) and the published update file live at the origin given as the
// only argument, so that a run sends nothing beyond the loopback server.

#include <cstdio>

#include "app/gtk/application.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ORIGIN\n", argv[0]);
    return 2;
  }
  korvela::app::RunOptions options;
  options.origins.linuxmint = argv[1];
  options.origins.update = argv[1];
  return korvela::app::Run(options);
}
