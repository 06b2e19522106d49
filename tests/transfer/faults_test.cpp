// What a transfer of ours does when the server refuses, expires the link,
// loops, never answers or sends without end: each ends with a clear reason
// in the row, and partial data that can still be used is kept.

#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/thread_failure.h"
#include "transfer/transfer_texts.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
namespace fs = std::filesystem;

class TransferFaultTest : public TransferFixture {
 protected:
  std::string image = test::RandomBytes(1024 * 1024 + 5, 12);
  std::size_t cut = image.size() * 6 / 10;
};

// Time-limited links of the vendors answer a later request with 403 or 410.
class TransferExpiredLinkTest : public TransferFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(TransferExpiredLinkTest, ARefusedResumeSaysTheLinkExpiredAndKeepsThePart) {
  const int status = GetParam();
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    if (index == 0) reply.cut_after = cut;
    if (index > 0) reply = StatusReply(status);
    return reply;
  });
  int fallbacks = 0;
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/signed/image.iso?expires=1"),
                             [&](const std::string&, std::shared_ptr<downloads::DownloadItem>) { ++fallbacks; });
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused, 5s))
      << static_cast<int>(item->State()) << item->FailureReason() << item->Note() << server.Requests().size();
  EXPECT_EQ(item->Note(), kExpiredLinkReason);
  EXPECT_TRUE(item->CanResume());
  EXPECT_EQ(fallbacks, 0) << "data had come: the engine would start over";
  EXPECT_EQ(server.Requests().size(), 2u) << "a refusal is not retried";
  EXPECT_EQ(InFlightNames(), (std::vector<std::string>{"image.iso.part", "image.iso.part.state"}));
  EXPECT_TRUE(test::ReadFile(InFlight() / "image.iso.part") == image.substr(0, cut));
}

INSTANTIATE_TEST_SUITE_P(TransferExpired, TransferExpiredLinkTest, ::testing::Values(403, 410),
                         [](const auto& param_info) { return "Http" + std::to_string(param_info.param); });

// A first answer that needs what only the engine has (a login, another
// method) hands the download to the engine, once.
class TransferFallbackTest : public TransferFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(TransferFallbackTest, AFirstRefusalHandsTheDownloadToTheEngineOnce) {
  const int status = GetParam();
  ScriptedServer server([&](const test::SeenRequest&, int) { return StatusReply(status); });
  std::vector<std::string> handed;
  std::shared_ptr<downloads::DownloadItem> handed_item;
  auto manager = Manager();
  const std::string address = server.Origin() + "/members/image.iso";
  auto item = manager->Start(Request(address), [&](const std::string& to, std::shared_ptr<downloads::DownloadItem> it) {
    handed.push_back(to);
    handed_item = std::move(it);
  });
  ASSERT_TRUE(tasks.RunUntil([&] { return !handed.empty(); }));
  tasks.RunFor(200ms);
  EXPECT_EQ(handed, std::vector<std::string>{address});
  EXPECT_EQ(handed_item, item);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(item->CanPause()) << "the engine's handlers take over";
  EXPECT_TRUE(InFlightNames().empty()) << "nothing was written";
}

INSTANTIATE_TEST_SUITE_P(TransferFallback, TransferFallbackTest, ::testing::Values(401, 403, 405),
                         [](const auto& param_info) { return "Http" + std::to_string(param_info.param); });

TEST_F(TransferFaultTest, ANotFoundFailsWithItsStatusAndNoHandOver) {
  ScriptedServer server([&](const test::SeenRequest&, int) { return StatusReply(404); });
  int fallbacks = 0;
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/image.iso"),
                             [&](const std::string&, std::shared_ptr<downloads::DownloadItem>) { ++fallbacks; });
  ASSERT_TRUE(WaitFor(item, DownloadState::Failed));
  EXPECT_EQ(item->FailureReason(), HttpRefusalReason(404));
  EXPECT_EQ(fallbacks, 0);
  EXPECT_TRUE(InFlightNames().empty());
}

TEST_F(TransferFaultTest, ARedirectLoopFailsClearly) {
  options.max_redirects = 5;
  ScriptedServer server([&](const test::SeenRequest& request, int) {
    return StatusReply(302, {{"Location", request.path == "/a" ? "/b" : "/a"}});
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/a"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Failed));
  EXPECT_EQ(item->FailureReason(), RedirectLoopReason(5));
  EXPECT_EQ(server.Requests().size(), 6u) << "followed up to the limit, not retried";
  EXPECT_TRUE(InFlightNames().empty());
}

TEST_F(TransferFaultTest, AServerThatDropsEveryTryIsGivenUpOnWithThePartKept) {
  options.give_up_after = 400ms;
  ScriptedServer server([&](const test::SeenRequest& request, int index) {
    Reply reply = RangeReply(request, image, "\"v1\"");
    reply.cut_after = index == 0 ? cut : 0;
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Paused));
  EXPECT_EQ(item->Note(), GaveUpReason(400ms));
  EXPECT_TRUE(item->CanResume());
  EXPECT_GE(server.Requests().size(), 3u);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Reconnecting (try 2)..."), notes.end());
  EXPECT_TRUE(test::ReadFile(InFlight() / "image.iso.part") == image.substr(0, cut));
}

TEST_F(TransferFaultTest, AnAnswerWithoutSizeStopsAtTheLimit) {
  list.SetUnannouncedLimit(256 * 1024);
  ScriptedServer server([&](const test::SeenRequest&, int) {
    Reply reply;
    reply.body = image;
    reply.announce_length = false;
    return reply;
  });
  auto manager = Manager();
  auto item = manager->Start(Request(server.Origin() + "/endless"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Failed));
  EXPECT_EQ(item->FailureReason(), downloads::UnannouncedLimitReason(256 * 1024));
  EXPECT_TRUE(InFlightNames().empty());
  EXPECT_FALSE(fs::exists(downloads / "endless"));
}

TEST_F(TransferFaultTest, ARedirectFromHttpsToHttpIsFollowedAndShown) {
  ScriptedServer plain([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  test::LoopbackServer secure(test::LoopbackServer::Tls::On);
  secure.Http().Get("/image.iso", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", plain.Origin() + "/mirror/image.iso");
  });
  secure.Start();
  auto manager = Manager();
  auto item = manager->Start(Request(secure.Origin() + "/image.iso"), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << item->Note();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);
  EXPECT_EQ(item->Note(), kInsecureRedirectNote);
  EXPECT_EQ(item->ResponseUri(), plain.Origin() + "/mirror/image.iso");
}

TEST_F(TransferFaultTest, ADownloadThatGetsNoThreadWaitsPausedWithTheReasonAndResumes) {
  ScriptedServer server([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"v1\""); });
  auto manager = Manager();
  std::shared_ptr<downloads::DownloadItem> item;
  {
    test::ThreadCreationFails no_threads;
    item = manager->Start(Request(server.Origin() + "/image.iso"), nullptr);
  }
  EXPECT_EQ(item->State(), DownloadState::Paused);
  EXPECT_NE(item->Note().find("no more threads"), std::string::npos) << item->Note();
  EXPECT_TRUE(item->CanResume());
  EXPECT_TRUE(server.Requests().empty());
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason() << item->Note();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);
}

}  // namespace
}  // namespace korvela::transfer
