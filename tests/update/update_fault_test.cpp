// The update check against hostile or broken servers: whatever the server
// does, nothing is shown, no half-written copy stays behind, and later checks
// still work.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "update/update_check.h"
#include "update_test_support.h"

namespace korvela::update {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using namespace std::string_literals;

// The hostile-body tests expect this copy to be replaced by the served body, so it must differ
// from every body.
constexpr const char* kStaleCopy = "[UPDATES]\nver_final=9\n";

class UpdateFaultTest : public ::testing::Test {
 protected:
  // No gate here; no handler in these tests blocks forever, so the server can stop directly.
  ~UpdateFaultTest() override { server.Stop(); }

  // Takes the server as an argument so a test can aim the check at a second server with another
  // certificate or behaviour.
  UpdateCheckConfig Config(const LoopbackServer& from) const {
    UpdateCheckConfig config;
    config.texts = test::TestTexts();
    config.local_folder = dir.str();
    config.update_base_address = from.Origin() + "/tamberlo/ini_updates/main/";
    config.maker_home_address = "https://maker.test/";
    config.fetch = test::TestFetchOptions();
    return config;
  }
  std::filesystem::path LocalCopy() const { return dir.path() / test::kUpdateFileName; }

  // The prompt only counts and answers "Luego", and the opener ignores addresses, so only the
  // outcome and the files are checked.
  UpdateCheckResult Check(const UpdateCheckConfig& config) {
    return UpdateCheck(
        config,
        [this](const std::string&) {
          ++prompts;
          return kAnswerLater;
        },
        [](const std::string&) {});
  }

  // Only the local copy (or nothing) may be in the folder afterwards.
  void ExpectNoLeftovers() {
    // An empty folder passes; any other name, such as a partial download, fails with its path.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename(), test::kUpdateFileName) << "left behind: " << entry.path();
  }

  test::TempDir dir;
  LoopbackServer server{LoopbackServer::Tls::On};
  // Atomic because checks started with StartUpdateCheck prompt from their own threads.
  std::atomic<int> prompts{0};
};

// Bodies that arrive whole but are not a sensible update file.
struct BodyCase {
  const char* name;
  std::string body;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::string BinaryGarbage() {
  // The fixed seed gives the same 64 KiB on every run. That is below the one-MiB limit, so the
  // body is fetched and saved whole.
  std::mt19937 generator(42);
  std::string bytes(64 * 1024, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string TenThousandSections() {
  std::string body;
  // Each of the 10,000 earlier sections carries version 9. Only the final [UPDATES] section
  // counts, and 1.0 is not newer.
  for (int i = 0; i < 10000; ++i) body += "[S" + std::to_string(i) + "]\nver_final=9\n";
  return body + "[UPDATES]\nver_final=1.0\n";
}

class HostileBodyTest : public UpdateFaultTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HostileBodyTest, ShowsNothing) {
  const std::string body = GetParam().body;
  server.Http().Get(test::kUpdatePath, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.Start();
  test::WriteFile(LocalCopy(), kStaleCopy);

  const UpdateCheckResult result = Check(Config(server));
  // Whatever the body holds, the outcome is NothingNewer; the streamed message shows what version
  // was read.
  EXPECT_EQ(result.outcome, UpdateOutcome::NothingNewer) << result.published_version;
  EXPECT_EQ(prompts.load(), 0);
  EXPECT_EQ(test::ReadFile(LocalCopy()), body) << "the copy is the whole body";
  ExpectNoLeftovers();
}

// The literal is split after the NUL so that the next character cannot be read as part of the
// escape, and the s suffix keeps the NUL inside the std::string, giving "1", NUL, "9".
INSTANTIATE_TEST_SUITE_P(Bodies, HostileBodyTest,
                         ::testing::Values(BodyCase{"BinaryGarbage", BinaryGarbage()},
                                           BodyCase{"NulBytesInTheValue",
                                                    "[UPDATES]\nver_final=1\0"
                                                    "9\n"s},
                                           BodyCase{"TenThousandSections", TenThousandSections()}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UpdateFaultTest, AHundredMebibyteBodyIsCutOffAndLeavesNoCopy) {
  std::atomic<std::size_t> sent{0};
  const std::string chunk(64 * 1024, ';');
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    // The response declares a 100 MiB length and writes 64 KiB per call; sent counts the bytes
    // handed to the socket.
    res.set_content_provider(100 * 1024 * 1024, "text/plain", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
      sent += chunk.size();
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.Start();
  test::WriteFile(LocalCopy(), kStaleCopy);

  EXPECT_EQ(Check(Config(server)).outcome, UpdateOutcome::FetchFailed);
  EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
  ExpectNoLeftovers();
  EXPECT_EQ(prompts.load(), 0);
  // Stopped before reading sent, so the provider has finished and the count is final.
  server.Stop();
  EXPECT_LT(sent.load(), 100u * 1024 * 1024) << "the client hung up long before the end";
}

// One byte a second never meets the read time-out; the limit on the whole
// request ends it, and a check after it runs normally.
TEST_F(UpdateFaultTest, AServerThatTricklesIsCutOffAndTheNextCheckRuns) {
  std::atomic<bool> stop{false};
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      // Sleeps up to one second in 50 ms steps, checking stop, then sends one byte. Each byte
      // arrives well within the 5-second read time-out, so only the 3-second limit on the whole
      // request ends the check.
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(50ms);
      return !stop && sink.write(";", 1);
    });
  });
  LoopbackServer good(LoopbackServer::Tls::On);
  good.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();
  good.Start();
  test::WriteFile(LocalCopy(), kStaleCopy);

  UpdateCheckConfig trickling = Config(server);
  trickling.fetch.read_timeout = 5s;
  trickling.fetch.total_timeout = 3s;
  EXPECT_EQ(Check(trickling).outcome, UpdateOutcome::FetchFailed);
  stop = true;
  server.Stop();  // the handler reads `stop`, which this test owns
  EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
  ExpectNoLeftovers();

  // A fresh check against a working server prompts and saves its copy, so the cut-off check left
  // nothing blocking.
  EXPECT_EQ(Check(Config(good)).outcome, UpdateOutcome::Prompted);
  EXPECT_EQ(test::ReadFile(LocalCopy()), test::UpdatesFile("1.8"));
}

TEST_F(UpdateFaultTest, AnExpiredCertificateShowsNothing) {
  // A certificate variant chosen by name; the check must refuse it before any body is read.
  LoopbackServer expired(LoopbackServer::Tls::On, "expired");
  expired.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  expired.Start();
  test::WriteFile(LocalCopy(), kStaleCopy);

  EXPECT_EQ(Check(Config(expired)).outcome, UpdateOutcome::FetchFailed);
  EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
  EXPECT_EQ(prompts.load(), 0);
}

TEST_F(UpdateFaultTest, ARedirectToPlainHttpIsNotFollowed) {
  // Plain HTTP without TLS; the regex matches any path, so any request that arrived would be
  // recorded.
  LoopbackServer plain;
  plain.Http().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  plain.Start();
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.Origin() + test::kUpdatePath);
  });
  server.Start();
  test::WriteFile(LocalCopy(), kStaleCopy);

  EXPECT_EQ(Check(Config(server)).outcome, UpdateOutcome::FetchFailed);
  EXPECT_TRUE(plain.Requests().empty()) << "nothing was asked over plain HTTP";
  EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
  EXPECT_EQ(prompts.load(), 0);
}

// Twenty checks started at once take turns: each completes, each prompts
// once, and the copy left at the end is one whole file.
TEST_F(UpdateFaultTest, TwentyChecksAtOnceEachCompleteWithAWholeCopy) {
  std::atomic<int> served{0};
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();

  // Each call returns at once; the lambdas keep `this`, which stays valid because the test waits
  // until none are running.
  for (int i = 0; i < 20; ++i) {
    StartUpdateCheck(
        Config(server),
        [this](const std::string&) {
          ++prompts;
          return kAnswerLater;
        },
        [&](const std::string&) {});
  }
  // Each check ends after at most one connect and one read time-out.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (UpdateChecksRunning() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(UpdateChecksRunning(), 0u);
  // Twenty requests and twenty prompts: no check was dropped or merged, and each read 1.8 from a
  // copy that was complete when it read it.
  EXPECT_EQ(served.load(), 20);
  EXPECT_EQ(prompts.load(), 20);
  EXPECT_EQ(test::ReadFile(LocalCopy()), test::UpdatesFile("1.8"));
  ExpectNoLeftovers();
}

}  // namespace
}  // namespace korvela::update
