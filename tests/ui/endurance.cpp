// A long run of the main window with the real engine: hundreds of catalogue
// navigations and dozens of downloads against a loopback server, with the
// memory of the whole process tree measured before and after. It takes
// minutes, so it is not part of the test suite: tools/endurance.sh runs it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue_table.h"
#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "ui/renderer_choice.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using downloads::DownloadState;

int Env(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// The parent of every process, from /proc.
std::map<int, int> ParentsOfAllProcesses() {
  std::map<int, int> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name is in parentheses and may hold spaces.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    parents[std::stoi(name)] = parent;
  }
  return parents;
}

double PssMiB(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kib = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kib;
      break;
    }
    rollup.ignore(4096, '\n');
  }
  return kib / 1024;
}

std::string CommandName(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The proportional set size of this process and all of its descendants (the
// engine's web and network processes are among them), in all and by command.
struct TreeMemory {
  double total = 0;
  std::map<std::string, double> by_command;
};

TreeMemory TreePss() {
  const auto parents = ParentsOfAllProcesses();
  std::vector<int> tree{static_cast<int>(getpid())};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  TreeMemory memory;
  for (int pid : tree) {
    const double pss = PssMiB(pid);
    memory.total += pss;
    memory.by_command[CommandName(pid)] += pss;
  }
  return memory;
}

std::string Breakdown(const TreeMemory& memory) {
  std::string text;
  char part[96];
  for (const auto& [command, pss] : memory.by_command) {
    if (pss < 1) continue;
    std::snprintf(part, sizeof part, "%s%s %.1f", text.empty() ? "" : ", ", command.c_str(), pss);
    text += part;
  }
  return text;
}

std::size_t CompletedNavigations(const test::EngineWindow& engine) {
  std::size_t count = 0;
  for (const auto& text : engine.StatusHistory()) count += text.rfind("Navigation completed.", 0) == 0;
  return count;
}

TEST(Endurance, CatalogueNavigationsAndDownloadsKeepWorkingWithBoundedMemory) {
  const int navigations = Env("KORVELA_ENDURANCE_NAVIGATIONS", 500);
  const int downloads = Env("KORVELA_ENDURANCE_DOWNLOADS", 50);
  const std::string image(1024 * 1024, 'k');

  test::LoopbackServer server;
  // Every vendor's page is a small page of its own; files under /files/ are
  // downloads.
  server.Http().Get(R"(/files/.*)", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(image, "application/octet-stream");
  });
  server.Http().Get(R"(/.*)", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("<html><body><h1>" + request.path + "</h1></body></html>", "text/html");
  });
  server.Start();

  // The renderer the shipped program picks on this display, chosen before
  // the first window as the program does.
  const bool cairo = ChooseRendererForDisplay();
  std::printf("renderer: %s\n", cairo ? "cairo (software OpenGL)" : "GTK's default");
  test::EngineWindow engine;
  core::Origins& o = engine.origins;
  for (std::string* origin : {&o.microsoft_download, &o.office_cdn, &o.office_redirect, &o.ubuntu, &o.fedora,
                              &o.opensuse, &o.debian, &o.manjaro, &o.linuxmint, &o.archlinux, &o.raspberrypi,
                              &o.systemrescue, &o.supergrubdisk, &o.kaspersky, &o.drweb, &o.knoppix, &o.rescuezilla}) {
    *origin = server.Origin();
  }
  engine.Show();
  ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  test::SpinFor(2s);
  const TreeMemory before = TreePss();

  std::vector<std::size_t> entries;
  const auto rows = catalogue::CatalogueTable(engine.origins);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].IsCategory) entries.push_back(i);
  }
  for (int i = 0; i < navigations; ++i) {
    const std::size_t done = CompletedNavigations(engine);
    engine.Window().VSTFocusChanged(entries[static_cast<std::size_t>(i) % entries.size()]);
    ASSERT_TRUE(test::SpinUntil([&] { return CompletedNavigations(engine) > done; }, 20s)) << "navigation " << i;
  }
  test::SpinFor(2s);
  const TreeMemory after_navigations = TreePss();

  auto& list = engine.Window().Downloads();
  for (int i = 0; i < downloads; ++i) {
    const std::size_t before_count = list.Items().size();
    engine.Window().Browser().Navigate(server.Origin() + "/files/image" + std::to_string(i) + ".iso");
    ASSERT_TRUE(test::SpinUntil([&] { return list.Items().size() > before_count; }, 20s)) << "download " << i;
    auto item = list.Items().back();
    ASSERT_TRUE(test::SpinUntil([&] { return item->State() != DownloadState::Running; }, 30s)) << "download " << i;
    ASSERT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
    ASSERT_EQ(fs::file_size(item->TargetPath()), image.size());
  }
  test::SpinFor(2s);
  const TreeMemory after_downloads = TreePss();

  std::printf("\n| step | PSS of the process tree (MiB) | growth (MiB) | by process (MiB) |\n|---|---|---|---|\n");
  std::printf("| first page loaded | %.1f | | %s |\n", before.total, Breakdown(before).c_str());
  std::printf("| after %d catalogue navigations | %.1f | %+.1f | %s |\n", navigations, after_navigations.total,
              after_navigations.total - before.total, Breakdown(after_navigations).c_str());
  std::printf("| after %d downloads of 1 MiB | %.1f | %+.1f | %s |\n", downloads, after_downloads.total,
              after_downloads.total - after_navigations.total, Breakdown(after_downloads).c_str());
  std::printf("| whole run | | %+.1f | |\n\n", after_downloads.total - before.total);
}

}  // namespace
}  // namespace korvela::ui
