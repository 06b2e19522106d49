#include "engine_profile_sweep.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvela::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Sweep {
  std::mutex mutex;
  std::vector<fs::path> folders;
  bool registered = false;
};

Sweep& TheSweep() {
  static Sweep sweep;
  return sweep;
}

struct Process {
  pid_t parent = 0;
  char state = '?';
  std::string name;
};

// What /proc says of a process: "PID (NAME) STATE PPID ...", where the name
// may itself hold spaces and parentheses.
std::optional<Process> ReadProcess(const fs::path& folder) {
  const std::string stat = ReadFile(folder / "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  Process process;
  process.name = stat.substr(open + 1, close - open - 1);
  process.state = stat[close + 2];
  process.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
  return process;
}

// The engine's network processes: children of this program.
std::vector<fs::path> NetworkProcesses() {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto process = ReadProcess(entry.path());
    if (process && process->parent == getpid() && process->name.rfind("WebKitNetwork", 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

void SweepAtExit() {
  Sweep& sweep = TheSweep();
  std::lock_guard lock(sweep.mutex);
  if (sweep.folders.empty()) return;
  for (const auto& process : NetworkProcesses()) {
    kill(static_cast<pid_t>(std::atol(process.filename().c_str())), SIGKILL);
    // It writes nothing more once it is gone or a zombie: nothing reaps it
    // while this program exits.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (auto state = ReadProcess(process); state && state->state != 'Z'; state = ReadProcess(process)) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  for (const auto& folder : sweep.folders) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

}  // namespace

void RemoveAgainAtExit(const fs::path& folder) {
  // Made before the handler is registered, so still there when that runs.
  Sweep& sweep = TheSweep();
  std::lock_guard lock(sweep.mutex);
  if (!sweep.registered) sweep.registered = std::atexit(SweepAtExit) == 0;
  sweep.folders.push_back(folder);
}

}  // namespace korvela::test
