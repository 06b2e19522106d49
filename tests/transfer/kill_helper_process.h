#pragma once

// The kill helper (transfer_kill_helper.cpp) as a process of its own: one
// download of ours that a test kills mid-transfer, as a crash or a power
// cut would end the program. Only for the test programs that are given
// KORVELA_TRANSFER_KILL_HELPER.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace korvela::test {

class KillHelperProcess {
 public:
  // Starts it with the arguments its usage line names: the address, the
  // download folder, then optionally the authority file and the least
  // remaining size for a split.
  explicit KillHelperProcess(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{KORVELA_TRANSFER_KILL_HELPER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KORVELA_TRANSFER_KILL_HELPER, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~KillHelperProcess() { Kill(); }
  KillHelperProcess(const KillHelperProcess&) = delete;
  KillHelperProcess& operator=(const KillHelperProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // SIGKILL, then waits for it to end.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace korvela::test
