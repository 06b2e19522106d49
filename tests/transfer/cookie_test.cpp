// The session's cookies reach the download host as their cookie rules allow,
// and never a host that a redirect leads to; each host of the way gets the
// Referer a browser would send it.

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "transfer_test_server.h"
#include "transfer_test_support.h"

namespace korvela::transfer {
namespace {

using downloads::DownloadState;

class TransferCookieTest : public TransferFixture {};

TEST_F(TransferCookieTest, EachCookieGoesOnlyWhereItsDomainPathAndExpiryAllow) {
  const std::string image = test::RandomBytes(64 * 1024, 13);
  ScriptedServer mirror([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"m\""); });
  ScriptedServer vendor([&](const test::SeenRequest&, int) {
    return StatusReply(302, {{"Location", mirror.Origin("localhost") + "/mirror/image.iso"}});
  });
  auto request = Request(vendor.Origin() + "/get/image.iso");
  request.cookies = {
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tfor-vendor",
      "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\thttponly\tfor-vendor-too",
      "127.0.0.1\tFALSE\t/elsewhere\tFALSE\t0\tpathonly\twrong-path",
      // (A cookie's secure flag cannot be shown here: libcurl, like the
      // browsers, counts loopback hosts as secure even over plain HTTP.)
      ".vendor.example\tTRUE\t/\tFALSE\t0\tother\tanother-site",
      "127.0.0.1\tFALSE\t/\tFALSE\t1\texpired\tlong-gone",
      "localhost\tFALSE\t/\tFALSE\t0\tmirror\tfor-mirror",
      // Not a cookie line: libcurl would read it as "forget every cookie".
      "ALL",
  };
  auto manager = Manager();
  auto item = manager->Start(request, nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);

  const auto at_vendor = vendor.Requests();
  const auto at_mirror = mirror.Requests();
  ASSERT_EQ(at_vendor.size(), 1u);
  ASSERT_EQ(at_mirror.size(), 1u);
  const std::string vendor_cookies = at_vendor[0].Header("Cookie");
  EXPECT_NE(vendor_cookies.find("session=for-vendor"), std::string::npos) << vendor_cookies;
  EXPECT_NE(vendor_cookies.find("httponly=for-vendor-too"), std::string::npos) << vendor_cookies;
  for (const char* absent : {"wrong-path", "another-site", "long-gone", "for-mirror"}) {
    EXPECT_EQ(vendor_cookies.find(absent), std::string::npos) << absent << " in " << vendor_cookies;
  }
  EXPECT_EQ(at_mirror[0].Header("Cookie"), "mirror=for-mirror") << "the redirect target gets only its own";
}

TEST_F(TransferCookieTest, EachHopOfARedirectChainGetsTheRefererABrowserSendsIt) {
  const std::string image = test::RandomBytes(64 * 1024, 14);
  ScriptedServer plain([&](const test::SeenRequest& request, int) { return RangeReply(request, image, "\"p\""); });
  test::LoopbackServer vendor(test::LoopbackServer::Tls::On);
  test::LoopbackServer mirror(test::LoopbackServer::Tls::On);
  vendor.Http().Get("/get/image.iso", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(mirror.Origin() + "/pick/image.iso");
  });
  mirror.Http().Get("/pick/image.iso", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(vendor.Origin() + "/back/image.iso");
    response.set_content("<html><body>moved</body></html>", "text/html");
  });
  vendor.Http().Get("/back/image.iso", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.Origin() + "/files/image.iso");
  });
  vendor.Start();
  mirror.Start();
  auto request = Request(vendor.Origin() + "/get/image.iso");
  request.page_address = vendor.Origin() + "/download.html?os=linux#top";
  auto manager = Manager();
  auto item = manager->Start(request, nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);
  EXPECT_EQ(item->ResponseUri(), plain.Origin() + "/files/image.iso");

  auto referer_at = [](const test::LoopbackServer& server, const std::string& path) {
    for (const auto& seen : server.Requests()) {
      if (seen.path == path) return seen.Header("Referer");
    }
    return std::string("(not asked)");
  };
  // The page's own origin gets its whole address; the mirror its origin;
  // back on the page's host, the origin the hop before was given; past the
  // step down to plain HTTP, nothing.
  EXPECT_EQ(referer_at(vendor, "/get/image.iso"), vendor.Origin() + "/download.html?os=linux");
  EXPECT_EQ(referer_at(mirror, "/pick/image.iso"), vendor.Origin() + "/");
  EXPECT_EQ(referer_at(vendor, "/back/image.iso"), vendor.Origin() + "/");
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].Header("Referer"), "");
  vendor.Stop();
  mirror.Stop();
}

}  // namespace
}  // namespace korvela::transfer
