// The pump that runs every transfer's easy handle on one thread: each caller
// gets its own transfer's result while the others run beside it, and a
// transfer told to stop ends without holding up the rest.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/curl_easy.h"
#include "support/random_bytes.h"
#include "transfer/curl_pump.h"
#include "transfer_test_server.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct PumpCase {
  std::size_t size;
  bool stalls;  // sends a quarter of its body, then nothing until stopped
};

TEST(CurlPumpTest, EachCallerGetsItsOwnResultWhileTheOthersRunAndAStoppedOneEndsAlone) {
  // Bodies sent in small pieces with pauses, so that all transfers are on
  // the pump's thread at once and it turns many times while each waits.
  const std::vector<PumpCase> cases = {{96 * 1024, false}, {160 * 1024, false}, {64 * 1024, true}, {1, false}};
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bodies.push_back(test::RandomBytes(cases[i].size, static_cast<unsigned>(i + 1)));
    servers.push_back(std::make_unique<ScriptedServer>([&, i](const test::SeenRequest&, int) {
      Reply reply;
      reply.body = bodies[i];
      reply.piece = 8 * 1024;
      reply.pause = 5ms;
      if (cases[i].stalls) reply.stall_after = cases[i].size / 4;
      return reply;
    }));
  }
  auto pump = CurlPump::Shared();
  std::atomic<bool> others_done_first{false};
  std::atomic<int> finished{0};
  std::vector<std::string> received(cases.size());
  std::vector<CURLcode> results(cases.size(), CURLE_OK);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    callers.emplace_back([&, i] {
      core::CurlHandle curl;
      ASSERT_TRUE(curl);
      curl.Set(CURLOPT_URL, (servers[i]->Origin() + "/file").c_str());
      curl.Set(CURLOPT_WRITEFUNCTION, Collect);
      curl.Set(CURLOPT_WRITEDATA, &received[i]);
      // The stalled transfer is told to stop once every other one has its
      // result: their callers were woken while it still ran.
      std::function<bool()> stop;
      if (cases[i].stalls) {
        stop = [&] {
          const bool others = finished.load() == static_cast<int>(cases.size()) - 1;
          if (others) others_done_first = true;
          return others;
        };
      }
      results[i] = pump->Perform(curl.Get(), stop);
      if (!cases[i].stalls) ++finished;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(others_done_first);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].stalls) {
      EXPECT_EQ(results[i], CURLE_ABORTED_BY_CALLBACK);
      EXPECT_EQ(received[i], bodies[i].substr(0, cases[i].size / 4));
    } else {
      EXPECT_EQ(results[i], CURLE_OK);
      EXPECT_EQ(received[i], bodies[i]);
    }
  }
}

TEST(CurlPumpTest, AHandleThatCannotRunEndsAtOnceWithItsError) {
  // A refused connection and a transfer stopped before its first byte: both
  // callers are woken with their result.
  auto pump = CurlPump::Shared();
  core::CurlHandle refused;
  ASSERT_TRUE(refused);
  refused.Set(CURLOPT_URL, "http://127.0.0.1:1/file");
  EXPECT_EQ(pump->Perform(refused.Get(), nullptr), CURLE_COULDNT_CONNECT);

  ScriptedServer server([](const test::SeenRequest&, int) {
    Reply reply;
    reply.body = std::string(4096, 'x');
    reply.stall_after = 0;
    return reply;
  });
  core::CurlHandle stopped;
  ASSERT_TRUE(stopped);
  stopped.Set(CURLOPT_URL, (server.Origin() + "/file").c_str());
  EXPECT_EQ(pump->Perform(stopped.Get(), [] { return true; }), CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace
}  // namespace korvela::transfer
