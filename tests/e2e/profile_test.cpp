// The browser profile lives beside the executable and survives a restart.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace korvela {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t Spawn(const std::string& program, const std::string& argument) {
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int TerminateAndWait(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Profile, CookieSetByAPageSurvivesARestart) {
  test::LoopbackServer server;
  server.Http().Get("/download.php", [](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_header("Cookie")) {
      response.set_header("Set-Cookie", "korvela_probe=kept; Max-Age=86400; Path=/");
    }
    response.set_content("<html><body>first page</body></html>", "text/html");
  });
  server.Start();

  // A copy of the program in a folder of its own, as a user would unpack it.
  test::TempDir folder;
  const fs::path program = folder.path() / "korvela-downloader";
  fs::copy_file(KORVELA_PROBE, program);
  fs::copy_file(KORVELA_ENGINE_MODULE, folder.path() / "libkorvela-engine.so");

  auto page_requests = [&] {
    std::vector<test::SeenRequest> pages;
    for (const auto& request : server.Requests()) {
      if (request.path == "/download.php") pages.push_back(request);
    }
    return pages;
  };
  auto wait_for_requests = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (page_requests().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return page_requests().size() >= count;
  };

  const pid_t first = Spawn(program.string(), server.Origin());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_for_requests(1)) << "the first run never requested its first page";
  std::this_thread::sleep_for(1s);  // let the page finish before closing
  EXPECT_EQ(TerminateAndWait(first), 0);
  EXPECT_TRUE(fs::is_directory(folder.path() / "CustomCache"));
  EXPECT_TRUE(page_requests()[0].Header("Cookie").empty());

  const pid_t second = Spawn(program.string(), server.Origin());
  ASSERT_GT(second, 0);
  ASSERT_TRUE(wait_for_requests(2)) << "the second run never requested its first page";
  EXPECT_EQ(TerminateAndWait(second), 0);
  EXPECT_EQ(page_requests()[1].Header("Cookie"), "korvela_probe=kept");
}

}  // namespace
}  // namespace korvela
