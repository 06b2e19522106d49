// Stopping a small fetch while the server keeps it waiting: before the
// connection is up, before the answer, and in the middle of the body.

#include "core/small_fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "support/loopback_listener.h"

namespace korvela::core {
namespace {

using namespace std::chrono_literals;
using Status = SmallFetchResult::Status;

// How the silent server behaves once the connection is made.
enum class Stall {
  Handshake,  // an https:// address: the TLS handshake gets no answer
  Answer,     // the request is taken and nothing comes back
  Body,       // the headers and a few bytes come, then nothing
};

struct StallCase {
  const char* label;
  Stall stall;
};
void PrintTo(const StallCase& c, std::ostream* out) { *out << c.label; }

class StalledFetchTest : public ::testing::TestWithParam<StallCase> {
 protected:
  ~StalledFetchTest() override {
    listener.Shutdown();
    if (server.joinable()) server.join();
  }

  // Takes one connection, sends the start of an answer and holds the
  // connection open until the test ends.
  void AnswerHalfway() {
    server = std::jthread([this] {
      const int fd = listener.Accept();
      if (fd < 0) return;
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes";
      [[maybe_unused]] const auto written = ::write(fd, start.data(), start.size());
      // Accept returns -1 once the test shuts the listener down.
      while (listener.Accept() >= 0) {
      }
      ::close(fd);
    });
  }

  test::LoopbackListener listener;
  std::jthread server;
};

TEST_P(StalledFetchTest, AStopEndsTheFetchWhileTheServerIsSilent) {
  const auto& c = GetParam();
  if (c.stall == Stall::Body) AnswerHalfway();

  SmallFetchRules rules;
  rules.address = listener.Origin(c.stall == Stall::Handshake ? "https" : "http") + "/SHA256SUMS";
  // Beyond the test's wait: only the stop can end the fetch in time.
  rules.connect_timeout = 90s;
  rules.read_timeout = 90s;
  rules.total_timeout = 90s;
  std::stop_source stop;
  rules.stop_token = stop.get_token();

  auto fetching = std::async(std::launch::async, [&] {
    CurlHandle curl;
    return FetchSmallBody(curl, rules);
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(fetching.wait_for(0s), std::future_status::timeout) << "the fetch ended before the stop";
  stop.request_stop();
  // Generous: the stop is seen within about a second; this catches a hang.
  ASSERT_EQ(fetching.wait_for(30s), std::future_status::ready) << "the stop did not end the fetch";
  const SmallFetchResult result = fetching.get();
  EXPECT_EQ(result.status, Status::Stopped) << result.error;
  EXPECT_EQ(result.curl_code, CURLE_ABORTED_BY_CALLBACK);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledFetchTest,
                         ::testing::Values(StallCase{"handshake", Stall::Handshake}, StallCase{"answer", Stall::Answer},
                                           StallCase{"body", Stall::Body}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace korvela::core
