// The program exactly as shipped, except that every outside site lives at the
// origin given as the only argument, so that a run sends nothing beyond the
// loopback server of the accessibility tests.

#include <cstdio>

#include "app/gtk/application.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ORIGIN\n", argv[0]);
    return 2;
  }
  korvela::app::RunOptions options;
  auto& o = options.origins;
  for (auto* origin : {&o.microsoft_download, &o.office_cdn, &o.office_redirect, &o.ubuntu, &o.fedora, &o.opensuse,
                       &o.debian, &o.manjaro, &o.linuxmint, &o.archlinux, &o.raspberrypi, &o.systemrescue,
                       &o.supergrubdisk, &o.kaspersky, &o.drweb, &o.knoppix, &o.rescuezilla, &o.update, &o.maker}) {
    *origin = argv[1];
  }
  return korvela::app::Run(options);
}
