// One RangeSource against a real HTTPS server on loopback: where a mirror's
// connection ends up decides whether its request goes out.

#include "transfer/range_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fault_server.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "transfer/curl_pump.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;

// Keeps every body it is offered.
class KeepingReceiver final : public RangeSource::Receiver {
 public:
  bool OnAnswer(const Answer&) override { return true; }
  std::size_t OnData(const char* data, std::size_t size) override {
    body.append(data, size);
    return size;
  }
  bool OnTick(std::chrono::steady_clock::time_point) override { return true; }
  bool StopRequested() const override { return false; }
  std::string body;
};

struct ConnectionCase {
  const char* name;
  const char* host;  // how the address names the loopback server
  bool other_copy;
  bool local_network_allowed;
  bool refused;
};

class MirrorConnectionTest : public ::testing::TestWithParam<ConnectionCase> {};

// A mirror whose name (not only its written address) leads into this
// computer or the local network gets no request, unless the download's own
// address is there too; the download's own connection is not held to it.
TEST_P(MirrorConnectionTest, AMirrorReachingTheLocalNetworkSendsNoRequest) {
  const ConnectionCase& c = GetParam();
  const std::string content = test::RandomBytes(64 * 1024, 3);
  test::FaultServer server("image.iso", content);
  TransferOptions options;
  options.ca_file = test::TestCertificatePath("ca");
  const std::string address = "https://" + std::string(c.host) + ":" + std::to_string(server.Port()) + "/image.iso";
  RangeSource source(TransferRequest{address, "", "image.iso", {}, {}}, options, 5s, CurlPump::Shared());
  ASSERT_TRUE(source.Ready());
  Expectation expectation;
  expectation.other_copy = c.other_copy;
  expectation.local_network_allowed = c.local_network_allowed;
  expectation.range_sent = c.other_copy;
  expectation.end = content.size();
  expectation.total = content.size();
  KeepingReceiver receiver;
  const auto result = source.Fetch(expectation, receiver);
  if (c.refused) {
    EXPECT_TRUE(result.to_local_network);
    EXPECT_FALSE(result.accepted);
    EXPECT_TRUE(server.Requests().empty()) << "the request never went out";
  } else {
    EXPECT_FALSE(result.to_local_network);
    EXPECT_TRUE(result.accepted);
    EXPECT_TRUE(receiver.body == content);
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, MirrorConnectionTest,
                         ::testing::Values(ConnectionCase{"MirrorByName", "localhost", true, false, true},
                                           ConnectionCase{"MirrorByAddress", "127.0.0.1", true, false, true},
                                           ConnectionCase{"MirrorOfALocalDownload", "localhost", true, true, false},
                                           ConnectionCase{"TheDownloadsOwn", "localhost", false, false, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace korvela::transfer
