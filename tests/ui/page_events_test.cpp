// What the status bar shows while pages load, with the real engine against
// loopback servers.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

// Registers the pages that the status tests navigate to: a titled start page, a 404, a 500, and a
// page that changes its own title.
void ServePages(test::LoopbackServer& server) {
  server.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><head><title>A page title</title></head><body>first</body></html>", "text/html");
  });
  server.Http().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("<html><body>not here</body></html>", "text/html");
  });
  server.Http().Get("/broken", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
    response.set_content("<html><body>broken</body></html>", "text/html");
  });
  server.Http().Get("/retitle", [](const httplib::Request&, httplib::Response& response) {
    // The title changes from One to Two 50 ms after the page loads.
    response.set_content(
        "<html><head><title>One</title></head><body>"
        "<script>setTimeout(() => { document.title = 'Two'; }, 50);</script></body></html>",
        "text/html");
  });
}

// A port on which nothing listens.
int ClosedPort() {
  // Starts a server only to get a free port and then stops it. Nothing listens on the returned
  // port unless something else takes it in the meantime.
  test::LoopbackServer probe;
  probe.Start();
  const int port = probe.Port();
  probe.Stop();
  return port;
}

struct StatusCase {
  const char* name;
  // An empty path makes the test aim at the closed port, so the connection is refused.
  const char* path;  // on the page server; empty for the refused address
  int code;
};

class NavigationStatusTest : public ::testing::TestWithParam<StatusCase> {};

// Each case navigates once after the start page has loaded. It checks that the status history,
// from the navigation onward, starts with the navigating text and holds the expected completion
// line exactly once.
TEST_P(NavigationStatusTest, PanelZeroShowsNavigatingThenTheCode) {
  test::LoopbackServer server;
  ServePages(server);
  server.Start();
  test::EngineWindow engine;
  engine.origins.linuxmint = server.Origin();
  auto& window = engine.Show();
  ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200")) << "first page";

  const auto& c = GetParam();
  // For the Refused case the address is a port that nothing listens on. The expected completion
  // code is then 0.
  const std::string address =
      *c.path ? server.Origin() + c.path : "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  // The history length before the navigation marks where this navigation's entries begin.
  const std::size_t before = engine.StatusHistory().size();
  window.Browser().Navigate(address);
  const std::string expected = "Navigation completed. HTTP Status code: " + std::to_string(c.code);
  // Copies only the status entries added since the navigation began.
  const auto since = [&] {
    return std::vector<std::string>(engine.StatusHistory().begin() + static_cast<long>(before),
                                    engine.StatusHistory().end());
  };
  ASSERT_TRUE(test::SpinUntil(
      [&] {
        const auto texts = since();
        return std::find(texts.begin(), texts.end(), expected) != texts.end();
      },
      20s))
      << "panel 0 shows " << window.StatusPanel0.get_text();
  // The extra 300 ms lets a duplicate completion line show up before it is counted.
  test::SpinFor(300ms);
  const auto texts = since();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Navigating...");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), expected), 1)
      << "completed once per navigation: " << ::testing::PrintToString(texts);
  EXPECT_EQ(std::string(window.StatusPanel1.get_text()), "") << "panel 1 is never written";
  // The window title is the program's own, not the page's.
  EXPECT_EQ(window.get_title(), "Korvela Downloader 1.7 - Halvorsoft");
}

INSTANTIATE_TEST_SUITE_P(Cases, NavigationStatusTest,
                         ::testing::Values(StatusCase{"Ok", "/download.php", 200},
                                           StatusCase{"NotFound", "/missing", 404},
                                           StatusCase{"ServerError", "/broken", 500}, StatusCase{"Refused", "", 0}),
                         [](const ::testing::TestParamInfo<StatusCase>& param_info) { return param_info.param.name; });

// The TLS server is signed by an authority that the engine does not trust.
TEST(PageEvents, UntrustedCertificateIsReportedAndThePageRefused) {
  test::LoopbackServer pages;
  ServePages(pages);
  pages.Start();
  // The engine does not trust the test authority, as it trusts no
  // self-made certificate.
  test::LoopbackServer secure(test::LoopbackServer::Tls::On);
  secure.Http().Get("/secret", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>should not show</body></html>", "text/html");
  });
  secure.Start();

  test::EngineWindow engine;
  engine.origins.linuxmint = pages.Origin();
  auto& window = engine.Show();
  ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  const std::size_t before = engine.StatusHistory().size();
  window.Browser().Navigate(secure.Origin() + "/secret");
  // The refused page completes with code 0, and the history after the navigation must hold the
  // certificate error line.
  ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 0"));
  const std::vector<std::string> texts(engine.StatusHistory().begin() + static_cast<long>(before),
                                       engine.StatusHistory().end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Server certificate error detected"), texts.end());
  test::SpinFor(300ms);
  // A zero wait only checks the log. If nothing is there, the handshake never let a request reach
  // the handler.
  EXPECT_TRUE(secure.WaitForRequest("/secret", 0ms) == std::nullopt) << "no request passed the handshake";
}

TEST(PageEvents, APageRenamingItselfLeavesTheWindowTitle) {
  test::LoopbackServer server;
  ServePages(server);
  server.Start();
  test::EngineWindow engine;
  engine.origins.linuxmint = server.Origin();
  auto& window = engine.Show();
  ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  window.Browser().Navigate(server.Origin() + "/retitle");
  // The wait is for the server to receive /retitle. The 800 ms that follow run well past the
  // page's 50 ms timer.
  ASSERT_TRUE(test::SpinUntil([&] { return server.WaitForRequest("/retitle", 0ms).has_value(); }, 10s));
  test::SpinFor(800ms);
  // The title stays the program's own after the page retitles itself.
  EXPECT_EQ(window.get_title(), "Korvela Downloader 1.7 - Halvorsoft");
}

}  // namespace
}  // namespace korvela::ui
