// One complete update check against a real loopback HTTPS server, with fakes
// for the prompt and for opening addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "update/update_check.h"
#include "update_test_support.h"

namespace korvela::update {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// An earlier copy that announces version 9, above every published number used here. It is also
// served as the body of the redirect and error responses, so a check that kept or read such a body
// would show a prompt and fail the test.
constexpr const char* kStaleCopy = "[UPDATES]\nver_final=9\n";

// Records what the check asked of the prompt and the opener. Checks may run
// on worker threads, so everything is locked.
struct Recorder {
  // Defaults to "Luego", so tests that never set an answer expect nothing to be opened.
  int answer = kAnswerLater;
  // Mutable so the const PromptCount can still lock it.
  mutable std::mutex mutex;
  std::vector<std::string> prompts;
  std::vector<std::string> opened;

  // The callable keeps `this`, so the Recorder must outlive every check it is handed to, including
  // checks still running on worker threads.
  UpdatePrompt Prompt() {
    return [this](const std::string& message) {
      std::lock_guard lock(mutex);
      prompts.push_back(message);
      return answer;
    };
  }
  // Appends each address in call order; tests compare the whole vector, so both the count and the
  // order of openings matter.
  UpdateOpener Opener() {
    return [this](const std::string& address) {
      std::lock_guard lock(mutex);
      opened.push_back(address);
    };
  }
  // Locks because a check started with StartUpdateCheck can still be prompting from its own
  // thread.
  std::size_t PromptCount() const {
    std::lock_guard lock(mutex);
    return prompts.size();
  }
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The gate is opened before the server stops, so a handler still blocked in gate.Wait can return
  // instead of holding the server open.
  ~UpdateCheckTest() override {
    gate.Open();
    server.Stop();
  }

  // Builds a fresh config for each check. The base address points at this fixture's loopback
  // server, and the fetch options come from the test support; clearing their ca_file is enough to
  // make this server's certificate untrusted.
  UpdateCheckConfig Config() const {
    UpdateCheckConfig config;
    config.texts = test::TestTexts();
    config.local_folder = dir.str();
    config.update_base_address = server.Origin() + "/tamberlo/ini_updates/main/";
    config.maker_home_address = "https://maker.test/";
    config.fetch = test::TestFetchOptions();
    return config;
  }
  // Where a check stores the file it fetched and later reads the version from.
  std::filesystem::path LocalCopy() const { return dir.path() / test::kUpdateFileName; }

  // Must run before server.Start, since the handlers are registered first. Status and body are
  // captured by value because the handlers run on server threads after Serve has returned. Any 3xx
  // answer points to /moved/, which serves version 9: a client that followed the redirect would
  // prompt and send a second request, and both are checked.
  void Serve(int status, const std::string& body) {
    server.Http().Get(test::kUpdatePath, [this, status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (status >= 300 && status < 400) res.set_header("Location", server.Origin() + "/moved/korvela_downloader.ini");
      res.set_content(body, "text/plain");
    });
    server.Http().Get("/moved/korvela_downloader.ini", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::UpdatesFile("9"), "text/plain");
    });
    server.Start();
  }

  // Runs the whole check on the calling thread and returns only after the fetch, the read and any
  // prompt are done.
  UpdateCheckResult Check() { return UpdateCheck(Config(), recorder.Prompt(), recorder.Opener()); }

  test::TempDir dir;
  test::Gate gate;
  // Serves HTTPS, so every check here goes through certificate checking.
  LoopbackServer server{LoopbackServer::Tls::On};
  Recorder recorder;
};

// What the user sees for each published file, and what stays on disk.
struct Published {
  const char* name;
  int status;
  std::string body;
  UpdateOutcome outcome;
  // "default value" is what the check reports when the section or the key is absent; it is
  // compared as a literal string.
  std::string version;  // as read from the local copy
};
// Makes gtest print only the case name instead of dumping the body.
void PrintTo(const Published& p, std::ostream* os) { *os << p.name; }

class PublishedFileTest : public UpdateCheckTest, public ::testing::WithParamInterface<Published> {};

TEST_P(PublishedFileTest, PromptsOnlyForAGreaterPublishedNumber) {
  const Published& p = GetParam();
  // A single Serve per test, so each case sees exactly one handler.
  Serve(p.status, p.body);
  // A copy from an earlier check that announced a far newer version: it must
  // be gone before the fetch, or a failed fetch would still prompt.
  test::WriteFile(LocalCopy(), kStaleCopy);

  const UpdateCheckResult result = Check();

  // The same check must never prompt for a number that is equal to or lower than the current one.
  EXPECT_EQ(result.outcome, p.outcome);
  const bool prompted = p.outcome == UpdateOutcome::Prompted;
  EXPECT_EQ(recorder.PromptCount(), prompted ? 1u : 0u);
  EXPECT_TRUE(recorder.opened.empty()) << "\"Luego\" opens nothing";
  // After a failed fetch, published_version is not compared; only the absence of the copy matters.
  if (p.outcome == UpdateOutcome::FetchFailed) {
    EXPECT_FALSE(std::filesystem::exists(LocalCopy())) << "a failed fetch leaves no local copy";
  } else {
    EXPECT_EQ(result.published_version, p.version);
    // The copy is byte-for-byte the served body, including whitespace and CR characters, not a
    // reformatted version.
    EXPECT_EQ(test::ReadFile(LocalCopy()), p.body) << "the local copy stays after a successful fetch";
  }
  // ASSERT keeps the index below valid. For the 301 and 302 cases, this count also shows that
  // /moved/ was never asked for.
  ASSERT_EQ(server.Requests().size(), 1u) << "exactly one request, redirects not followed";
  EXPECT_EQ(server.Requests()[0].path, test::kUpdatePath);
}

// Together the cases show that the number is compared as a decimal against 1.7: 1.8 and 2 are
// greater, 1.70 is equal, and 1.10 (that is, 1.1) is lower. Spaces, tabs and a trailing CR around
// the value are trimmed. Section and key names match in any case. Only ver_final inside [UPDATES]
// counts. A comma, a suffix such as -beta, an empty value or a missing key never prompts.
INSTANTIATE_TEST_SUITE_P(
    Files, PublishedFileTest,
    ::testing::Values(
        Published{"Newer_1_8", 200, test::UpdatesFile("1.8"), UpdateOutcome::Prompted, "1.8"},
        Published{"Equal_1_7", 200, test::UpdatesFile("1.7"), UpdateOutcome::NothingNewer, "1.7"},
        Published{"Equal_1_70", 200, test::UpdatesFile("1.70"), UpdateOutcome::NothingNewer, "1.70"},
        Published{"Lower_1_10", 200, test::UpdatesFile("1.10"), UpdateOutcome::NothingNewer, "1.10"},
        Published{"Newer_2", 200, test::UpdatesFile("2"), UpdateOutcome::Prompted, "2"},
        Published{"SpacesAndTabs", 200, "[UPDATES]\nver_final= \t 1.8\t \r\n", UpdateOutcome::Prompted, "1.8"},
        Published{"CaseOfNames", 200, "[updates]\nVER_FINAL=1.8\n", UpdateOutcome::Prompted, "1.8"},
        Published{"OtherSectionsAndKeysIgnored", 200,
                  "; published versions\n[OLD]\nver_final=9\n[UPDATES]\nnotes=x\nver_final=1.8\n[MORE]\nver_final=0\n",
                  UpdateOutcome::Prompted, "1.8"},
        Published{"Comma_1_8", 200, test::UpdatesFile("1,8"), UpdateOutcome::NothingNewer, "1,8"},
        Published{"Moved_301", 301, kStaleCopy, UpdateOutcome::FetchFailed, ""},
        Published{"Found_302", 302, kStaleCopy, UpdateOutcome::FetchFailed, ""},
        Published{"NotFound_404", 404, kStaleCopy, UpdateOutcome::FetchFailed, ""},
        Published{"ServerError_500", 500, kStaleCopy, UpdateOutcome::FetchFailed, ""},
        Published{"EmptyBody", 200, "", UpdateOutcome::NothingNewer, "default value"},
        Published{"MissingKey", 200, "[UPDATES]\nversion=1.8\n[OTHER]\nver_final=1.8\n", UpdateOutcome::NothingNewer,
                  "default value"},
        Published{"MissingSection", 200, "ver_final=1.8\n", UpdateOutcome::NothingNewer, "default value"},
        Published{"EmptyValue", 200, "[UPDATES]\nver_final=\n", UpdateOutcome::NothingNewer, ""},
        Published{"NotANumber", 200, test::UpdatesFile("1.8-beta"), UpdateOutcome::NothingNewer, "1.8-beta"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The answers of the prompt and what each one opens.
struct AnswerCase {
  const char* name;
  int answer;
  // The exact list of addresses the opener must receive, in order; empty means nothing is opened.
  std::vector<std::string> opened;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class PromptAnswerTest : public UpdateCheckTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PromptAnswerTest, ActsOnTheAnswer) {
  // Version 1.8 is newer, so every case reaches the prompt and only the answer differs.
  Serve(200, test::UpdatesFile("1.8"));
  recorder.answer = GetParam().answer;

  const UpdateCheckResult result = Check();

  EXPECT_EQ(result.outcome, UpdateOutcome::Prompted);
  // The result reports the prompt's answer unchanged, even for values that are not one of the
  // three buttons.
  EXPECT_EQ(result.answer, GetParam().answer);
  ASSERT_EQ(recorder.prompts.size(), 1u);
  // The two lines of the message are joined by a carriage return, not a newline.
  EXPECT_EQ(recorder.prompts[0], "ACTUALIZACION DISPONIBLE !!\rKorvela Downloader tiene nueva versi\xc3\xb3n");
  EXPECT_EQ(recorder.opened, GetParam().opened);
}

// "Descargar" opens the maker home address with korvela-downloader appended, and "Visitar WEB"
// opens the home address itself. Every other answer opens nothing, including -4 and 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, PromptAnswerTest,
    ::testing::Values(AnswerCase{"Descargar", kAnswerDownload, {"https://maker.test/korvela-downloader"}},
                      AnswerCase{"VisitarWeb", kAnswerVisitWeb, {"https://maker.test/"}},
                      AnswerCase{"Luego", kAnswerLater, {}},
                      AnswerCase{"Dismissed", -4, {}},  // GTK_RESPONSE_DELETE_EVENT
                      AnswerCase{"NoAnswer", 0, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UpdateCheckTest, TheLocalCopyIsGoneWhileTheRequestIsOnItsWay) {
  // Starts as true, so the expectation fails if the handler never ran. It is written on a server
  // thread and read only after Check has returned, when the response is already complete.
  bool existed_during_request = true;
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    existed_during_request = std::filesystem::exists(LocalCopy());
    res.set_content(test::UpdatesFile("1.7"), "text/plain");
  });
  server.Start();
  // Written after Start but before Check, so the deletion can only come from the check itself.
  test::WriteFile(LocalCopy(), kStaleCopy);

  EXPECT_EQ(Check().outcome, UpdateOutcome::NothingNewer);
  EXPECT_FALSE(existed_during_request);
  // The new copy replaces the old one once the response arrives.
  EXPECT_EQ(test::ReadFile(LocalCopy()), test::UpdatesFile("1.7"));
}

TEST_F(UpdateCheckTest, FailedConnectionsShowNothingAndLeaveNoCopy) {
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    // This gate is opened only by the fixture's destructor, so every request that reaches this
    // handler stays unanswered for the whole test.
    gate.Wait();
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();

  struct Way {
    const char* name;
    UpdateCheckConfig config;
  };
  std::vector<Way> ways;
  ways.push_back({"untrusted certificate", Config()});
  // With no CA file, the loopback certificate is not trusted and the TLS handshake fails.
  ways.back().config.fetch.ca_file.clear();
  // Unchanged config: the connection succeeds, but the handler blocks on the closed gate, so only
  // the read time-out ends the check.
  ways.push_back({"server silent past the read time-out", Config()});
  ways.push_back({"no server", Config()});
  // Points at an origin where nothing accepts connections, so the connect itself fails.
  ways.back().config.update_base_address = test::ClosedOrigin() + "/tamberlo/ini_updates/main/";

  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The stale copy is rewritten before each attempt, so every attempt must remove it on its own.
    test::WriteFile(LocalCopy(), kStaleCopy);
    EXPECT_EQ(UpdateCheck(way.config, recorder.Prompt(), recorder.Opener()).outcome, UpdateOutcome::FetchFailed);
    EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
  }
  // One recorder serves all three attempts, so these totals cover all of them together.
  EXPECT_EQ(recorder.PromptCount(), 0u);
  EXPECT_TRUE(recorder.opened.empty());
}

TEST_F(UpdateCheckTest, ALocalCopyThatCannotBeWrittenShowsNothing) {
  Serve(200, test::UpdatesFile("1.8"));
  UpdateCheckConfig config = Config();
  // A subfolder that does not exist. The fetch succeeds with one request, but the copy cannot be
  // written, and that is reported as FetchFailed, not as a reading of the body.
  config.local_folder = (dir.path() / "missing").string();

  EXPECT_EQ(UpdateCheck(config, recorder.Prompt(), recorder.Opener()).outcome, UpdateOutcome::FetchFailed);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(recorder.PromptCount(), 0u);
}

TEST_F(UpdateCheckTest, ACertificateForAnotherHostShowsNothing) {
  // Its certificate is issued for "otherhost", so the name check against the loopback address
  // fails even though the CA is trusted.
  LoopbackServer other(LoopbackServer::Tls::On, "otherhost");
  other.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  other.Start();
  UpdateCheckConfig config = Config();
  config.update_base_address = other.Origin() + "/tamberlo/ini_updates/main/";
  test::WriteFile(LocalCopy(), kStaleCopy);

  EXPECT_EQ(UpdateCheck(config, recorder.Prompt(), recorder.Opener()).outcome, UpdateOutcome::FetchFailed);
  EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
  EXPECT_EQ(recorder.PromptCount(), 0u);
}

TEST_F(UpdateCheckTest, ABodyOverOneMebibyteShowsNothingAndLeavesNoCopy) {
  std::string body = test::UpdatesFile("1.8");
  // The valid update file plus one MiB of filler puts the body just over one MiB, so a parser
  // would still find 1.8 if the body were accepted.
  body.append(1024 * 1024, ';');
  Serve(200, body);
  test::WriteFile(LocalCopy(), kStaleCopy);

  EXPECT_EQ(Check().outcome, UpdateOutcome::FetchFailed);
  EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
  // Checks that no partial or temporary file is left either, not only the final name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(recorder.PromptCount(), 0u);
}

// The start-up check and one from the menu at the same time: the second waits
// until the first has read its copy, so each check reads the file it fetched.
TEST_F(UpdateCheckTest, OverlappingChecksRunOneAfterTheOther) {
  std::atomic<int> served{0};
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    // Post-increment: only the first request sees 0, and it is held at the gate while the second
    // gets 1.0 at once.
    if (served++ == 0) {
      gate.Wait();
      res.set_content(test::UpdatesFile("1.8"), "text/plain");
    } else {
      res.set_content(test::UpdatesFile("1.0"), "text/plain");
    }
  });
  server.Start();

  UpdateCheckResult first, second;
  std::thread first_check([&] { first = Check(); });
  // Waits until the first request is held at the server, so the first check is known to be in
  // flight before the second starts.
  ASSERT_TRUE(gate.WaitForArrivals(1));
  std::thread second_check([&] { second = Check(); });
  // The second check has every chance to reach the server now if it does
  // not wait for the first.
  std::this_thread::sleep_for(300ms);
  // Still one: the second check has not reached the server, because it waits for the first check
  // to finish reading.
  EXPECT_EQ(served.load(), 1) << "the second check sent its request while the first was still running";
  gate.Open();
  first_check.join();
  second_check.join();

  EXPECT_EQ(first.outcome, UpdateOutcome::Prompted);
  EXPECT_EQ(first.published_version, "1.8");
  EXPECT_EQ(second.outcome, UpdateOutcome::NothingNewer);
  EXPECT_EQ(second.published_version, "1.0");
  EXPECT_EQ(served.load(), 2);
  // The second fetch replaced the copy last, and each check read its own file: 1.8 prompted, 1.0
  // did not.
  EXPECT_EQ(test::ReadFile(LocalCopy()), test::UpdatesFile("1.0"));
  EXPECT_EQ(recorder.PromptCount(), 1u);
}

// The start-up check found a newer version and its prompt waits for the
// user; a check from the menu meanwhile fetches, reads and ends on its own.
TEST_F(UpdateCheckTest, AnUnansweredPromptDoesNotHoldBackTheNextCheck) {
  std::atomic<int> served{0};
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile(served++ == 0 ? "1.8" : "1.0"), "text/plain");
  });
  server.Start();

  std::promise<UpdateCheckResult> second_result;
  // Shared, so the prompt can wait on it and the test can still call get on it afterwards.
  auto second_done = second_result.get_future().share();
  std::promise<void> first_prompted;
  bool second_ended_while_prompting = false;
  std::thread first_check([&] {
    UpdateCheck(
        Config(),
        [&](const std::string&) {
          // Signals that the first check's fetch and read are done and it now sits in its prompt.
          first_prompted.set_value();
          // The user has not answered yet; the limit only keeps a broken
          // build from hanging here.
          second_ended_while_prompting = second_done.wait_for(20s) == std::future_status::ready;
          return kAnswerLater;
        },
        recorder.Opener());
  });
  // The second check starts only once the first is prompting, so any overlap can only be with the
  // prompt.
  first_prompted.get_future().wait();
  std::thread second_check([&] { second_result.set_value(Check()); });
  first_check.join();
  second_check.join();

  EXPECT_TRUE(second_ended_while_prompting) << "the second check waited for the first one's prompt";
  const UpdateCheckResult second = second_done.get();
  EXPECT_EQ(second.outcome, UpdateOutcome::NothingNewer);
  EXPECT_EQ(second.published_version, "1.0");
  EXPECT_EQ(test::ReadFile(LocalCopy()), test::UpdatesFile("1.0"));
}

TEST_F(UpdateCheckTest, StartUpdateCheckRunsTheCheckOnAThreadOfItsOwn) {
  Serve(200, test::UpdatesFile("1.8"));
  recorder.answer = kAnswerVisitWeb;
  std::atomic<bool> on_caller_thread{true};
  const auto caller = std::this_thread::get_id();
  // The init-capture copies the recorder's callable; the wrapper records whether the prompt ran on
  // the test's own thread.
  auto prompt = [&, inner = recorder.Prompt()](const std::string& message) {
    on_caller_thread = std::this_thread::get_id() == caller;
    return inner(message);
  };

  // Returns at once; the loop below polls the running count with a 20-second deadline instead of
  // joining a thread.
  StartUpdateCheck(Config(), prompt, recorder.Opener());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (UpdateChecksRunning() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);

  ASSERT_EQ(UpdateChecksRunning(), 0u);
  EXPECT_EQ(recorder.PromptCount(), 1u);
  EXPECT_FALSE(on_caller_thread.load());
  // Locked because the opener was called from the worker thread.
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.opened, std::vector<std::string>{"https://maker.test/"});
}

TEST(LocalCopyPath, IsTheFolderWithOneSeparatorAndTheFileName) {
  // Exactly one separator in each case: a trailing slash is not doubled, and the root folder gives
  // "/korvela_downloader.ini".
  EXPECT_EQ(LocalCopyPath("/opt/korvela", "korvela_downloader.ini"), "/opt/korvela/korvela_downloader.ini");
  EXPECT_EQ(LocalCopyPath("/opt/korvela/", "korvela_downloader.ini"), "/opt/korvela/korvela_downloader.ini");
  EXPECT_EQ(LocalCopyPath("/", "korvela_downloader.ini"), "/korvela_downloader.ini");
}

}  // namespace
}  // namespace korvela::update
