#include "app/download_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/task_queue.h"
#include "support/temp_dir.h"

namespace korvela::app {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadItem;
using downloads::DownloadState;

// A browser as the service sees it: it records what it is handed back.
class RecordingTaker final : public browser::DownloadTaker {
 public:
  bool TakeBackDownload(const std::string& address, std::shared_ptr<browser::EngineDownload> report) override {
    taken.emplace_back(address, std::move(report));
    return true;
  }
  std::vector<std::pair<std::string, std::shared_ptr<browser::EngineDownload>>> taken;
  core::ReceiverGuard guard;
};

struct ServiceFixture {
  ServiceFixture() { service.List().SetFolder(folder.path() / "Downloads"); }

  // An offer of what only the engine can fetch, answered at once.
  browser::DownloadOffer EngineOffer(const std::string& source, bool user_asked, std::uint64_t page_serial = 1,
                                     std::uint64_t browser_id = 1) {
    browser::DownloadOffer offer;
    offer.address = "https://mirror.invalid/data/" + source;
    offer.source = "https://vendor.invalid/" + source;
    offer.suggested_name = source;
    offer.user_asked = user_asked;
    offer.browser_id = browser_id;
    offer.page_serial = page_serial;
    offer.engine_only = true;
    offer.taker = &taker;
    offer.taker_watch = taker.guard.Watch();
    return offer;
  }

  test::TempDir folder;
  test::TaskQueue tasks;
  DownloadService service{tasks.Poster(), {}};
  RecordingTaker taker;
};

// What a page may start by itself, offer after offer: what the user asked
// for always starts, a page's first download of its own does, the rest wait
// for the user; a page the user opens (a new serial) starts the count again,
// and each browser counts its own pages.
TEST(DownloadServiceOffers, ThePermissionRuleIsAppliedToWhatTheOffersCarry) {
  struct Step {
    const char* name;
    bool user_asked;
    std::uint64_t page_serial;
    std::uint64_t browser_id;
    bool starts;
  };
  const Step steps[] = {
      {"first-by-page.iso", false, 1, 1, true},   {"second-by-page.iso", false, 1, 1, false},
      {"clicked.iso", true, 1, 1, true},          {"third-by-page.iso", false, 1, 1, false},
      {"other-browser.iso", false, 1, 2, true},   {"new-page.iso", false, 2, 1, true},
      {"new-page-again.iso", false, 2, 1, false},
  };
  ServiceFixture f;
  std::size_t waiting = 0;
  for (const auto& step : steps) {
    auto offer = f.EngineOffer(step.name, step.user_asked, step.page_serial, step.browser_id);
    f.service.Offer(offer);
    EXPECT_EQ(offer.start_now, step.starts) << step.name;
    if (!step.starts) ++waiting;
    ASSERT_EQ(f.service.List().Items().size(), waiting) << "only a download that waits is listed by the service";
    if (!step.starts) {
      const auto& item = f.service.List().Items().back();
      EXPECT_EQ(item->State(), DownloadState::Waiting) << step.name;
      EXPECT_EQ(item->SourceUri(), offer.source) << "listed under the address the navigation set out for";
      EXPECT_EQ(item->TargetPath().filename(), step.name);
    }
  }
  EXPECT_TRUE(f.taker.taken.empty());
}

TEST(DownloadServiceOffers, AWaitingEngineDownloadGoesBackToItsBrowserWhenAllowed) {
  ServiceFixture f;
  auto first = f.EngineOffer("first.iso", false);
  f.service.Offer(first);
  auto allowed = f.EngineOffer("allowed.iso", false);
  f.service.Offer(allowed);
  auto blocked = f.EngineOffer("blocked.iso", false);
  f.service.Offer(blocked);
  ASSERT_EQ(f.service.List().Items().size(), 2u);
  auto allowed_item = f.service.List().Items()[0];
  auto blocked_item = f.service.List().Items()[1];

  blocked_item->Block();
  EXPECT_EQ(blocked_item->State(), DownloadState::Cancelled);
  allowed_item->Allow();
  ASSERT_EQ(f.taker.taken.size(), 1u);
  EXPECT_EQ(f.taker.taken[0].first, allowed.address) << "the engine fetches the data's address";
  // What the engine reports lands in the row that waited.
  f.taker.taken[0].second->Started([] {});
  EXPECT_EQ(allowed_item->State(), DownloadState::Running);
  EXPECT_EQ(f.taker.taken[0].second->Received(10, 100), 10u);
  EXPECT_EQ(allowed_item->TotalBytes(), 100u);
  allowed_item->Allow();
  EXPECT_EQ(f.taker.taken.size(), 1u) << "the answer is given once";
}

TEST(DownloadServiceOffers, AnAllowedDownloadWhoseBrowserIsGoneFailsWithTheReason) {
  ServiceFixture f;
  auto first = f.EngineOffer("first.iso", false);
  f.service.Offer(first);
  auto second = f.EngineOffer("second.iso", false);
  f.service.Offer(second);
  auto item = f.service.List().Items().back();
  f.taker.guard.Revoke();  // the window and its browser closed
  item->Allow();
  EXPECT_TRUE(f.taker.taken.empty());
  EXPECT_EQ(item->State(), DownloadState::Failed);
  EXPECT_EQ(item->FailureReason(), DownloadService::kPageGoneReason);
}

// The program's own transfer: the request carries what the offer does, the
// page goes to the checksum check, and a refusal before the first byte
// hands the address back to the browser that offered it.
TEST(DownloadServiceOffers, AnOfferThatTheProgramFetchesCarriesItsCookiesRefererAndPage) {
  test::LoopbackServer server;
  server.Http().Get("/image.iso", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(4096, 'x'), "application/octet-stream");
  });
  server.Http().Get("/refused.iso",
                    [](const httplib::Request&, httplib::Response& response) { response.status = 403; });
  server.Start();
  ServiceFixture f;

  browser::DownloadOffer offer = f.EngineOffer("image.iso", true);
  offer.engine_only = false;
  offer.address = server.Origin() + "/image.iso";
  offer.referrer = server.Origin() + "/page";
  offer.cookies = {"127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc"};
  offer.page = downloads::PageSnapshot{server.Origin() + "/page", "Image 1.0", {server.Origin() + "/SHA256SUMS"}};
  f.service.Offer(offer);
  ASSERT_EQ(f.service.List().Items().size(), 1u);
  auto item = f.service.List().Items().back();
  EXPECT_EQ(item->SourceUri(), offer.source);
  ASSERT_TRUE(item->Page());
  EXPECT_EQ(*item->Page(), *offer.page);
  ASSERT_TRUE(f.tasks.RunUntil([&] { return item->State() != DownloadState::Running; }));
  EXPECT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  const auto seen = server.WaitForRequest("/image.iso", 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Header("Cookie"), "session=abc");
  EXPECT_EQ(seen->Header("Referer"), offer.referrer);

  browser::DownloadOffer refused = f.EngineOffer("refused.iso", true);
  refused.engine_only = false;
  refused.address = server.Origin() + "/refused.iso";
  f.service.Offer(refused);
  auto refused_item = f.service.List().Items().back();
  ASSERT_TRUE(f.tasks.RunUntil([&] { return !f.taker.taken.empty(); }));
  EXPECT_EQ(f.taker.taken[0].first, refused.address);
  f.taker.taken[0].second->Failed("the engine was refused too");
  EXPECT_EQ(refused_item->FailureReason(), "the engine was refused too") << "the engine reports into the same row";
}

// An offer the engine reached through a redirect: the program's transfer
// asks the address the navigation set out for first, so that it reads what
// the redirect says, and takes the file where that leads.
TEST(DownloadServiceOffers, ARedirectedOfferIsAskedForWhereItsNavigationSetOutFor) {
  test::LoopbackServer server;
  server.Http().Get("/alias.iso", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", server.Origin() + "/image.iso");
  });
  server.Http().Get("/image.iso", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(4096, 'x'), "application/octet-stream");
  });
  server.Start();
  ServiceFixture f;

  browser::DownloadOffer offer = f.EngineOffer("image.iso", true);
  offer.engine_only = false;
  offer.source = server.Origin() + "/alias.iso";
  offer.address = server.Origin() + "/image.iso";
  f.service.Offer(offer);
  auto item = f.service.List().Items().back();
  ASSERT_TRUE(f.tasks.RunUntil([&] { return item->State() != DownloadState::Running; }));
  EXPECT_EQ(item->State(), DownloadState::Completed) << item->FailureReason();
  EXPECT_TRUE(server.WaitForRequest("/alias.iso", 1s)) << "the navigation's first address was asked";
  EXPECT_EQ(item->SourceUri(), offer.source);
}

}  // namespace
}  // namespace korvela::app
