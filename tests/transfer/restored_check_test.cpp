// The checksum check of a download restored after a restart: the verifier
// looks where it would have looked for the new download (the page kept in
// the state, the folder beside the file) and comes to a verdict, never
// "Checking SHA-256..." for ever; the vendor is the one of the catalogue
// entry the state keeps.

#include <gtest/gtest.h>

#include "verify/download_verifier.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "transfer/transfer_state.h"
#include "transfer_test_support.h"
#include "verify/sha256.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::ChecksumVerdict;
using downloads::DownloadState;

struct RestoredCase {
  const char* name;
  bool page_kept;         // the state keeps the page, which links the checksum list
  const char* sums_path;  // where the vendor publishes the list; empty: nowhere
  ChecksumVerdict verdict;
  // The catalogue entry the state keeps and the one chosen when the
  // download resumes: "server" (the test server's, whose list it is),
  // "elsewhere" (another vendor's) or "" (none; a state from before entries
  // were kept).
  const char* kept_entry = "server";
  const char* chosen_at_resume = "server";
  bool from_vendor = true;
};

const RestoredCase kRestoredCases[] = {
    {"TheKeptPageLinksTheChecksumList", true, "/checksums/SHA256SUMS", ChecksumVerdict::Verified},
    {"AStateWithoutAPageIsLookedUpBesideTheFile", false, "/pub/SHA256SUMS", ChecksumVerdict::Verified},
    {"NothingPublishedIsNotFound", false, "", ChecksumVerdict::NotFound},
    // The entry the download started under decides, not the one chosen when
    // it resumes.
    {"TheKeptEntryIsTheVendorWhateverIsChosenAtResume", true, "/checksums/SHA256SUMS", ChecksumVerdict::Verified,
     "server", "elsewhere", true},
    {"AnotherEntryChosenAtResumeDoesNotMakeItTheVendors", true, "/checksums/SHA256SUMS", ChecksumVerdict::Verified,
     "elsewhere", "server", false},
    {"AStateWithoutAnEntryIsNoVendorsWhateverIsChosenAtResume", true, "/checksums/SHA256SUMS",
     ChecksumVerdict::Verified, "", "server", false},
};

class TransferRestoredCheckTest : public TransferFixture, public ::testing::WithParamInterface<RestoredCase> {
 protected:
  TransferRestoredCheckTest() {
    // The file with its validator (the server answers ranges itself), and
    // the checksum list where the case puts it.
    server.Http().Get("/pub/image.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("ETag", "\"v1\"");
      response.set_content(image, "application/octet-stream");
    });
    if (*GetParam().sums_path) {
      server.Http().Get(GetParam().sums_path, [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(64, 'c') + "  other.iso\n" + verify::Sha256Hex(image) + "  image.iso\n",
                             "text/plain");
      });
    }
    server.Start();
  }
  ~TransferRestoredCheckTest() override { server.Stop(); }

  test::LoopbackServer server{test::LoopbackServer::Tls::On};
  std::string image = test::RandomBytes(1024 * 1024 + 9, 23);
};

TEST_P(TransferRestoredCheckTest, ComesToAVerdict) {
  const auto& restored_case = GetParam();
  // What an earlier run left: 40 % of the file, and its state.
  std::string error;
  ASSERT_TRUE(downloads::InFlightFolder::Open(downloads, error)) << error;
  const std::size_t cut = image.size() * 4 / 10;
  test::WriteFile(InFlight() / "image.iso.part", image.substr(0, cut));
  TransferState state;
  state.address = server.Origin() + "/pub/image.iso";
  state.final_address = state.address;
  state.suggested_name = "image.iso";
  state.etag = "\"v1\"";
  state.total = image.size();
  state.vouched = cut;
  if (restored_case.page_kept) {
    state.page_address = server.Origin() + "/download.html";
    state.page_links = {server.Origin() + "/pub/image.iso", server.Origin() + restored_case.sums_path};
  }
  auto entry = [this](const std::string& which) {
    return which == "server" ? server.Origin() + "/" : which == "elsewhere" ? "https://elsewhere.invalid/" : "";
  };
  // The entry as the state file keeps it, after the rest.
  const std::string kept = entry(restored_case.kept_entry);
  test::WriteFile(InFlight() / "image.iso.part.state",
                  FormatState(state) + (kept.empty() ? "" : "vendor=" + kept + "\n"));

  verify::ChecksumFetchOptions fetch;
  fetch.ca_file = test::TestCertificatePath("ca");
  fetch.connect_timeout = 2s;
  fetch.read_timeout = 2s;
  fetch.total_timeout = 10s;
  const std::string chosen = entry(restored_case.chosen_at_resume);
  verify::DownloadVerifier verifier(list, tasks.Poster(), fetch, verify::DownloadVerifier::kDefaultLookupBudget,
                                    [chosen] { return chosen; });
  auto manager = Manager();
  manager->RestoreUnfinished();
  ASSERT_EQ(list.Items().size(), 1u);
  auto item = list.Items().front();
  item->Resume();
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed)) << item->Note() << item->FailureReason();
  EXPECT_TRUE(test::ReadFile(item->TargetPath()) == image);

  ASSERT_TRUE(tasks.RunUntil([&] { return item->Checksum().verdict != ChecksumVerdict::Pending; }, 30s))
      << "still checking";
  EXPECT_EQ(item->Checksum().verdict, restored_case.verdict);
  EXPECT_EQ(item->Sha256(), verify::Sha256Hex(image));
  if (restored_case.verdict == ChecksumVerdict::Verified) {
    EXPECT_EQ(item->Checksum().source, server.Origin() + restored_case.sums_path);
    EXPECT_EQ(item->Checksum().from_vendor, restored_case.from_vendor);
  }
}

INSTANTIATE_TEST_SUITE_P(TransferRestoredChecks, TransferRestoredCheckTest, ::testing::ValuesIn(kRestoredCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace korvela::transfer
