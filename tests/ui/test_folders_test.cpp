// The tests' own temporary folders: a test program leaves nothing in the
// system's temporary folder, also where the engine's helper processes write
// into a profile after its test has finished with it.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildVariable = "KORVELA_TEST_FOLDERS_CHILD";

// This program again, running only this test as the child below; it writes
// the profile folder it used into `report`.
int RunChild(const fs::path& report) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The environment goes through GLib: with a declaration of `environ` in
  // this program, the engine's JavaScriptCore crashed reading the
  // environment as the engine started.
  gchar** env = g_environ_setenv(g_get_environ(), kChildVariable, report.c_str(), TRUE);
  const gchar* argv[] = {self.c_str(), filter.c_str(), nullptr};
  int status = -1;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr,
                                nullptr, nullptr, &status, &error);
  g_strfreev(env);
  if (!ran) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child: a window loads a page and a picture the engine keeps in its
// disk cache, goes, and the program carries on for a while, as a test with
// more steps after its window would, then exits.
void ActAsChild(const fs::path& report) {
  test::LoopbackServer server;
  for (const char* path : {"/download.php", "/p.svg"}) {
    server.Http().Get(path, [path](const httplib::Request&, httplib::Response& response) {
      response.set_header("Cache-Control", "max-age=3600");
      if (std::string(path) == "/p.svg") {
        response.set_content("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>", "image/svg+xml");
      } else {
        response.set_content("<html><body><img src='/p.svg'>first</body></html>", "text/html");
      }
    });
  }
  server.Start();
  {
    test::EngineWindow engine;
    engine.origins.linuxmint = server.Origin();
    engine.Show();
    ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
    const fs::path folder = fs::path(engine.Loader().UserDataFolder()).parent_path();
    ASSERT_TRUE(fs::is_directory(folder / "CustomCache"));
    test::WriteFile(report, folder.string());
  }
  test::SpinFor(2s);
}

TEST(TestFolders, AnEngineWindowsProfileIsGoneForGoodOnceTheProgramHasEnded) {
  if (const char* report = std::getenv(kChildVariable)) {
    ActAsChild(report);
    return;
  }
  test::TempDir here;
  const fs::path report = here.path() / "profile-folder.txt";
  ASSERT_EQ(RunChild(report), 0);
  const fs::path folder = test::ReadFile(report);
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(fs::exists(folder)) << folder << " is left behind";
  // Nothing the child started writes into it any more.
  test::SpinFor(2s);
  EXPECT_FALSE(fs::exists(folder)) << folder << " came back";
  // When this test fails, it still leaves nothing itself.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace korvela::ui
