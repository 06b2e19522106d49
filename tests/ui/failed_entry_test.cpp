// A catalogue entry whose server cannot be reached, with the real engine:
// the entries that lead straight to an image list a download that could not
// start, the ones that lead to a page only show the page that says why.

#include <gtest/gtest.h>

#include <algorithm>

#include "catalogue/catalogue_table.h"
#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;

// An origin on which nothing listens.
std::string ClosedOrigin() {
  test::LoopbackServer probe;
  probe.Start();
  const std::string origin = probe.Origin();
  probe.Stop();
  return origin;
}

struct EntryCase {
  const char* entry;
  bool listed;
};

class FailedEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(FailedEntryTest, AnImageEntrySaysInTheDownloadsWindowThatItCouldNotStart) {
  const auto& c = GetParam();
  test::LoopbackServer pages;
  pages.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<html><body>first</body></html>", "text/html");
  });
  pages.Start();
  test::EngineWindow engine;
  engine.origins.linuxmint = pages.Origin();
  const std::string closed = ClosedOrigin();
  engine.origins.office_cdn = engine.origins.office_redirect = engine.origins.ubuntu = closed;
  auto& window = engine.Show();
  ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));

  std::string address;
  for (const auto& row : catalogue::CatalogueTable(engine.origins)) {
    if (row.Entry.Name == c.entry) address = row.Entry.Url;
  }
  ASSERT_FALSE(address.empty()) << c.entry;
  // Chosen twice, as a user who tries again does: the same failure is one row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::size_t before = engine.StatusHistory().size();
    window.Browser().Navigate(address);
    ASSERT_TRUE(test::SpinUntil(
        [&] {
          const auto& texts = engine.StatusHistory();
          return std::find(texts.begin() + static_cast<long>(before), texts.end(),
                           "Navigation completed. HTTP Status code: 0") != texts.end();
        },
        20s))
        << "attempt " << attempt;
    test::SpinFor(500ms);
  }

  const auto& items = engine.Downloads().Items();
  if (!c.listed) {
    EXPECT_TRUE(items.empty()) << "a page that failed is no download";
    return;
  }
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items.front();
  EXPECT_EQ(item->State(), downloads::DownloadState::Failed);
  EXPECT_EQ(item->FailureReason().rfind("The download could not start: No connection to 127.0.0.1. ", 0), 0u)
      << item->FailureReason();
  ASSERT_NE(window.DownloadsWindow(), nullptr);
  EXPECT_TRUE(window.DownloadsWindow()->get_visible()) << "the downloads window comes up with the row";
  auto* row = window.DownloadsWindow()->RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  const std::string state = row->State.get_text();
  EXPECT_NE(state.find("could not start"), std::string::npos) << state;
}

INSTANTIATE_TEST_SUITE_P(Entries, FailedEntryTest,
                         ::testing::Values(EntryCase{"Office 2021 Pro Plus", true}, EntryCase{"Office 2013 Pro", true},
                                           EntryCase{"Ubuntu Linux", false}));

}  // namespace
}  // namespace korvela::ui
