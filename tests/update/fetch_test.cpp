// The fetch of the update file against real loopback HTTPS servers signed by
// the test certificate authority.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "update/fetch.h"
#include "update_test_support.h"

namespace korvela::update {
namespace {

using test::LoopbackServer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The earlier value is copied into old_, because the pointer from getenv may be invalidated by
  // the setenv call that follows.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was set before, even to an empty string, gets that value back. Only a variable
  // that was absent is removed again.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the caller's pointer is kept, not a copy of the name, so the name must outlive the
  // object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Returns names in directory_iterator order, which is unspecified. Callers compare the result with
// a one-element vector, so they expect exactly one entry.
std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

class FetchTest : public ::testing::Test {
 protected:
  // The server always speaks TLS. The certificate name chooses which test certificate it presents,
  // and FetchWrongHostTest passes "otherhost" in place of "server".
  explicit FetchTest(const std::string& certificate = "server") : server(LoopbackServer::Tls::On, certificate) {}
  // The gate is opened before the server stops, so a handler still parked in gate.Wait() can
  // return and Stop is not left waiting on it.
  ~FetchTest() override {
    gate.Open();
    server.Stop();
  }

  // The full update URL on the loopback server, with the origin's scheme, host and port followed
  // by the fixed update path.
  std::string Address() const { return server.Origin() + test::kUpdatePath; }
  std::filesystem::path LocalCopy() const { return dir.path() / test::kUpdateFileName; }

  // An earlier copy whose survival shows that a failed fetch wrote nothing.
  void PlaceOldCopy() { test::WriteFile(LocalCopy(), "old copy"); }
  // Checks both the content and the folder listing, so a half-written or temporary file left by
  // the failed fetch would show up as a second name.
  void ExpectOldCopyUntouched() {
    EXPECT_EQ(test::ReadFile(LocalCopy()), "old copy");
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{test::kUpdateFileName})
        << "no temporary file may be left behind";
  }

  test::TempDir dir;
  test::Gate gate;
  LoopbackServer server;
  // Each test gets its own copy of the test options, so a test may change a field, as the
  // trust-store test does with ca_file.
  FetchOptions options = test::TestFetchOptions();
};

// The second fetch is what tests cookies: a client that kept the Set-Cookie from the first answer
// would send it back in the second request.
TEST_F(FetchTest, SendsAnHttp10GetWithTheFixedAgentAndNoProxyCookiesOrCredentials) {
  server.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc; Path=/");
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();

  // Proxies named in the environment and a netrc file with credentials for
  // this host must all be ignored.
  const std::string dead_proxy = test::ClosedOrigin("http");
  test::TempDir home;
  test::WriteFile(home.path() / ".netrc", "machine 127.0.0.1 login someone password secret\n");
  ScopedEnv env_home("HOME", home.str());
  ScopedEnv env_proxy_1("https_proxy", dead_proxy);
  ScopedEnv env_proxy_2("HTTPS_PROXY", dead_proxy);
  ScopedEnv env_proxy_3("ALL_PROXY", dead_proxy);
  ScopedEnv env_proxy_4("all_proxy", dead_proxy);
  ScopedEnv env_no_proxy("NO_PROXY", "");

  // Both fetches must succeed. Every proxy variable names a closed origin, so any use of a proxy
  // would have made this fail.
  ASSERT_TRUE(FetchToFile(Address(), LocalCopy().string(), options));
  ASSERT_TRUE(FetchToFile(Address(), LocalCopy().string(), options));

  const auto requests = server.Requests();
  // Exactly two requests, one per fetch: no retry or extra request happened.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, test::kUpdatePath);
    EXPECT_EQ(request.version, "HTTP/1.0");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0 (compatible; Synapse)");
    EXPECT_EQ(request.headers.count("Cookie"), 0u) << "a cookie set by the first answer comes back";
    EXPECT_EQ(request.headers.count("Authorization"), 0u);
    EXPECT_EQ(request.headers.count("Proxy-Authorization"), 0u);
  }
}

TEST_F(FetchTest, WritesTheWholeBodyByteForByteOverAnExistingFile) {
  // The length is given explicitly because the body contains a NUL byte. Without it the
  // constructor would stop after the first 26 bytes, missing the \0, \x01, \xff, \xfe and the tail
  // that make up the 36.
  const std::string body("[UPDATES]\r\nver_final=1.8\r\n\0\x01\xff\xfe tail\n", 36);
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.Start();
  // The existing file is 4096 bytes, longer than the 36-byte body, so a write that did not
  // truncate would leave trailing x bytes and fail the comparison.
  test::WriteFile(LocalCopy(), std::string(4096, 'x'));

  ASSERT_TRUE(FetchToFile(Address(), LocalCopy().string(), options));
  EXPECT_EQ(test::ReadFile(LocalCopy()), body);
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{test::kUpdateFileName});
}

// One status code to answer with and whether FetchToFile is expected to report ok.
struct StatusCase {
  int status;
  bool success;
};
// Lets gtest print a failing case as its status code rather than as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << "status " << c.status; }

class FetchStatusTest : public FetchTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FetchStatusTest, OnlyAFinalStatusFrom100To299Succeeds) {
  const int status = GetParam().status;
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // Every 3xx answer carries a Location to a path that serves a valid file, so a client that
    // followed it would get a good body. The loop at the end checks that it never asked.
    if (status >= 300 && status < 400) res.set_header("Location", server.Origin() + "/moved/korvela_downloader.ini");
    // No body is set for 204 and 304, since HTTP allows none with those statuses.
    if (status != 204 && status != 304) res.set_content(test::UpdatesFile("9"), "text/plain");
  });
  server.Http().Get("/moved/korvela_downloader.ini", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("9"), "text/plain");
  });
  server.Start();
  PlaceOldCopy();

  EXPECT_EQ(FetchToFile(Address(), LocalCopy().string(), options).ok, GetParam().success);
  if (GetParam().success) {
    // A 204 success replaces the old copy with an empty file rather than keeping it.
    EXPECT_EQ(test::ReadFile(LocalCopy()), status == 204 ? "" : test::UpdatesFile("9"));
  } else {
    ExpectOldCopyUntouched();
  }
  for (const auto& request : server.Requests()) {
    EXPECT_NE(request.path, "/moved/korvela_downloader.ini") << "a redirect was followed";
  }
}

// The name generator turns each case into a test name such as Statuses/FetchStatusTest/404.
INSTANTIATE_TEST_SUITE_P(Statuses, FetchStatusTest,
                         ::testing::Values(StatusCase{200, true}, StatusCase{203, true}, StatusCase{204, true},
                                           StatusCase{299, true}, StatusCase{300, false}, StatusCase{301, false},
                                           StatusCase{302, false}, StatusCase{303, false}, StatusCase{304, false},
                                           StatusCase{307, false}, StatusCase{308, false}, StatusCase{400, false},
                                           StatusCase{401, false}, StatusCase{404, false}, StatusCase{500, false},
                                           StatusCase{503, false}),
                         [](const auto& param_info) { return std::to_string(param_info.param.status); });

TEST_F(FetchTest, NoServerFails) {
  // Nothing listens at this origin, so the connection itself fails.
  const std::string address = test::ClosedOrigin() + test::kUpdatePath;
  PlaceOldCopy();
  EXPECT_FALSE(FetchToFile(address, LocalCopy().string(), options));
  ExpectOldCopyUntouched();
}

TEST_F(FetchTest, ACertificateFromAnAuthorityOutsideTheTrustStoreFails) {
  server.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();
  PlaceOldCopy();
  options.ca_file.clear();  // the system's trust store does not know the test authority
  EXPECT_FALSE(FetchToFile(Address(), LocalCopy().string(), options));
  ExpectOldCopyUntouched();
  EXPECT_TRUE(server.Requests().empty()) << "the request must not be sent over an unverified connection";
}

class FetchWrongHostTest : public FetchTest {
 protected:
  // The certificate is still signed by the test authority, which the options trust, so only the
  // check of the host name can reject it.
  FetchWrongHostTest() : FetchTest("otherhost") {}
};

TEST_F(FetchWrongHostTest, ACertificateForAnotherHostFails) {
  server.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();
  PlaceOldCopy();
  EXPECT_FALSE(FetchToFile(Address(), LocalCopy().string(), options));
  ExpectOldCopyUntouched();
  EXPECT_TRUE(server.Requests().empty());
}

// The tests below shorten the time-outs to keep their runs short; the
// program's own checks use the defaults, which are these.
TEST(FetchDefaults, WaitNinetySecondsForDataAndFiveMinutesInAllAgainstTheSystemTrustStore) {
  using namespace std::chrono_literals;
  // These are the defaults of a default-constructed FetchOptions. max_body_bytes is 1048576, the
  // same limit the size cases probe.
  const FetchOptions program;
  EXPECT_EQ(program.read_timeout, 90s);
  EXPECT_EQ(program.total_timeout, 300s);
  EXPECT_EQ(program.connect_timeout, 30s);
  EXPECT_EQ(program.max_body_bytes, 1024u * 1024u);
  EXPECT_TRUE(program.ca_file.empty()) << "the program trusts the system's authorities, not a file of its own";
}

TEST_F(FetchTest, AServerThatSendsNothingWithinTheReadTimeOutFails) {
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    // The handler blocks until the fixture's destructor opens the gate, so nothing is sent and
    // only the fetch's read time-out can end the request.
    gate.Wait();
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();
  PlaceOldCopy();
  EXPECT_FALSE(FetchToFile(Address(), LocalCopy().string(), options));
  EXPECT_EQ(gate.Arrived(), 1) << "the request reached the server and was waiting for its answer";
  ExpectOldCopyUntouched();
}

TEST_F(FetchTest, AServerThatStopsInTheMiddleOfTheBodyFails) {
  const std::string half = "[UPDATES]\nver_";
  server.Http().Get(test::kUpdatePath, [&](const httplib::Request&, httplib::Response& res) {
    // A length of 100 is announced, but only the 14 bytes of half are sent. The second call waits
    // on the gate and returns false, cutting the body short.
    res.set_content_provider(100, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(half.data(), half.size());
        return true;
      }
      gate.Wait();
      return false;
    });
  });
  server.Start();
  PlaceOldCopy();
  EXPECT_FALSE(FetchToFile(Address(), LocalCopy().string(), options));
  ExpectOldCopyUntouched();
}

struct SizeCase {
  const char* name;
  std::size_t size;
  bool chunked;  // no length announced, so only the bytes that arrive tell
  bool success;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FetchSizeTest : public FetchTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FetchSizeTest, ABodyOverOneMebibyteFailsAndWritesNothing) {
  // The client hangs up once it has seen too much, so the server thread may
  // still be sending after the test body has returned: it owns its copy.
  const auto body = std::make_shared<const std::string>(GetParam().size, 'a');
  const bool chunked = GetParam().chunked;
  server.Http().Get(test::kUpdatePath, [body, chunked](const httplib::Request&, httplib::Response& res) {
    if (!chunked) {
      res.set_content(*body, "text/plain");
      return;
    }
    res.set_chunked_content_provider("text/plain", [body](std::size_t offset, httplib::DataSink& sink) {
      // Sends 64 KiB pieces, with offset being the bytes sent so far. For 1048577 bytes that makes
      // 16 full pieces, then offset 1048576 gives a piece of 1 byte, after which offset plus piece
      // equals the size and done() ends the stream.
      const std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - offset);
      if (piece > 0) sink.write(body->data() + offset, piece);
      if (offset + piece == body->size()) sink.done();
      return true;
    });
  });
  server.Start();
  PlaceOldCopy();
  EXPECT_EQ(FetchToFile(Address(), LocalCopy().string(), options).ok, GetParam().success);
  if (GetParam().success) {
    EXPECT_EQ(test::ReadFile(LocalCopy()).size(), GetParam().size);
  } else {
    ExpectOldCopyUntouched();
  }
}

// Sizes sit on both sides of the limit: 1048576 bytes must pass and 1048577 must fail. The 4 MiB
// chunked case checks the client stops reading rather than buffering it all.
INSTANTIATE_TEST_SUITE_P(Sizes, FetchSizeTest,
                         ::testing::Values(SizeCase{"ExactlyOneMiB", 1024 * 1024, false, true},
                                           SizeCase{"OneByteMore", 1024 * 1024 + 1, false, false},
                                           SizeCase{"ChunkedExactlyOneMiB", 1024 * 1024, true, true},
                                           SizeCase{"ChunkedOneByteMore", 1024 * 1024 + 1, true, false},
                                           SizeCase{"ChunkedFourMiB", 4 * 1024 * 1024, true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FetchTest, AFolderThatDoesNotExistFails) {
  server.Http().Get(test::kUpdatePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::UpdatesFile("1.8"), "text/plain");
  });
  server.Start();
  // The target's parent folder does not exist. The fetch must fail without creating it.
  EXPECT_FALSE(FetchToFile(Address(), (dir.path() / "missing" / test::kUpdateFileName).string(), options));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(FetchTest, AddressesOtherThanHttpAndHttpsFail) {
  const auto secret = dir.path() / "secret.txt";
  test::WriteFile(secret, "[UPDATES]\nver_final=9\n");
  EXPECT_FALSE(FetchToFile("file://" + secret.string(), LocalCopy().string(), options));
  EXPECT_FALSE(std::filesystem::exists(LocalCopy()));
}

}  // namespace
}  // namespace korvela::update
