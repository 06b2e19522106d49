// The program exactly as shipped (app::Run: loader, engine module, window,
// catalogue, update check), except that its first page and, when a second
// argument is given, its update host live at loopback origins.
//
// With KORVELA_BENCH_TICK_LOG=FILE set, a high-priority 5 ms timer on the
// GUI thread's main context writes the monotonic time of every tick to FILE
// (one number of nanoseconds per line). The longest gap between two ticks is
// the longest time the GUI thread was busy with anything else.

#include <glib.h>

#include <cstdio>
#include <ctime>

#include "app/gtk/application.h"

namespace {

struct TickLog {
  std::FILE* file = nullptr;
  unsigned since_flush = 0;
};

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

gboolean OnTick(gpointer data) {
  auto* log = static_cast<TickLog*>(data);
  std::fprintf(log->file, "%lld\n", MonotonicNs());
  // Flushed about once a second, so a killed process still leaves its ticks.
  if (++log->since_flush >= 200) {
    std::fflush(log->file);
    log->since_flush = 0;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FIRST_PAGE_ORIGIN [UPDATE_ORIGIN]\n", argv[0]);
    return 2;
  }
  korvela::app::RunOptions options;
  options.origins.linuxmint = argv[1];
  if (argc == 3) options.origins.update = argv[2];

  TickLog log;
  if (const char* path = g_getenv("KORVELA_BENCH_TICK_LOG"); path && *path) {
    log.file = std::fopen(path, "w");
    if (!log.file) {
      std::perror(path);
      return 2;
    }
    // The default main context is the one the application's loop runs.
    g_timeout_add_full(G_PRIORITY_HIGH, 5, OnTick, &log, nullptr);
  }
  const int code = korvela::app::Run(options);
  if (log.file) std::fclose(log.file);
  return code;
}
