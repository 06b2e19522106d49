// Whose checksum a match is with. The vendor's catalogue entry is on
// 127.0.0.1; a second server, reached as "localhost", is a host of someone
// else's (a mirror, or one that serves its own file and checksum). A match
// counts as the vendor's only for a checksum that came through the vendor's
// host alone, one shown on the entry's download pages, or one that a list
// signed by a key of this vendor gives; a mirror's own never outweighs the
// vendor's.

#include <gtest/gtest.h>

#include <fstream>

#include "verify/download_verifier.h"
#include "downloads/downloads.h"
#include "support/loopback_server.h"
#include "support/task_queue.h"
#include "support/temp_dir.h"
#include "support/vendor_sites.h"
#include "verify/digest.h"

namespace korvela::verify {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using verify::DownloadVerifier;

const std::string kImage = "an image of the vendor's, or one that looks like it\n";
const std::string kName = "image.iso";

struct ProvenanceCase {
  const char* label;
  // Where each file is served: "vendor" (127.0.0.1) or "other" (localhost),
  // then the path. A body of "->vendor" or "->other" redirects to the same
  // path on that host.
  std::vector<std::tuple<std::string, std::string, std::string>> files;
  std::string download;                 // "vendor" or "other"
  std::vector<std::string> page_links;  // host:path, as in files
  bool with_keys = false;
  bool with_catalogue = true;
  bool from_vendor;
  std::string published_on;  // "vendor" or "other"
  downloads::ChecksumVerdict verdict = downloads::ChecksumVerdict::Verified;
  // Where the page linked the file, when a redirect took it elsewhere
  // ("vendor" or "other"; empty: where it was downloaded from).
  std::string linked{};
  // The page the download started from, and what it shows.
  std::string page_path = "/download.html";
  std::string page_text = "Download image.iso";
  // The chosen catalogue entry's path on the vendor's host.
  std::string entry_path = "/";
};
void PrintTo(const ProvenanceCase& c, std::ostream* out) { *out << c.label; }

class ProvenanceTest : public ::testing::TestWithParam<ProvenanceCase> {
 protected:
  std::string Origin(const std::string& host) const {
    return host == "vendor" ? vendor.Origin() : "https://localhost:" + std::to_string(other.Port());
  }
  std::string Address(const std::string& host_and_path) const {
    const auto colon = host_and_path.find(':');
    return Origin(host_and_path.substr(0, colon)) + host_and_path.substr(colon + 1);
  }

  LoopbackServer vendor{LoopbackServer::Tls::On};
  LoopbackServer other{LoopbackServer::Tls::On};
  test::VendorSigners signers;
  test::TempDir keys;
};

TEST_P(ProvenanceTest, AMatchIsTheVendorsOnlyWhenTheVendorPublishedIt) {
  const auto& c = GetParam();
  const auto sha256 = DigestHex(HashAlgorithm::Sha256, kImage);
  auto fill = [&](std::string body) {
    for (auto at = body.find("{sha}"); at != std::string::npos; at = body.find("{sha}")) body.replace(at, 5, sha256);
    return body;
  };
  for (const auto& [host, path, body] : c.files) {
    auto& server = host == "vendor" ? vendor : other;
    std::string served = fill(body);
    if (served == "{signature of SHA256SUMS}") {
      served = signers.vendor.SignDetached(fill(sha256 + "  " + kName + "\n"), true);
    } else if (served == "{other vendor's signature of SHA256SUMS}") {
      served = signers.other.SignDetached(fill(sha256 + "  " + kName + "\n"), true);
    }
    server.Http().Get(path, [this, served, path = path](const httplib::Request&, httplib::Response& res) {
      if (served.rfind("->", 0) == 0) {
        res.set_redirect(Origin(served.substr(2)) + path);
      } else {
        res.set_content(served, "text/plain");
      }
    });
  }
  vendor.Start();
  other.Start();
  signers.WriteKeyFolder(keys.path());

  test::TempDir dir;
  downloads::DownloadList list(dir.path());
  test::TaskQueue tasks;
  const std::string download = Origin(c.download) + "/pub/" + kName;
  auto item = list.Add(c.linked.empty() ? download : Origin(c.linked) + "/pub/" + kName);
  item->SetSuggestedName(kName);
  item->SetResponseUri(download);
  item->SetTarget(dir.path() / kName);
  std::ofstream(dir.path() / kName, std::ios::binary) << kImage;
  std::vector<std::string> links;
  for (const auto& link : c.page_links) links.push_back(Address(link));
  item->SetPage({vendor.Origin() + c.page_path, fill(c.page_text), links});
  item->Complete(item->TargetPath());

  ChecksumFetchOptions options;
  options.ca_file = test::TestCertificatePath("ca");
  options.connect_timeout = 2s;
  options.read_timeout = 2s;
  options.total_timeout = 10s;
  if (c.with_keys) options.key_folders = {keys.path()};
  DownloadVerifier::CataloguePage catalogue;
  if (c.with_catalogue) catalogue = [this, &c] { return vendor.Origin() + c.entry_path; };
  DownloadVerifier verifier(list, tasks.Poster(), options, DownloadVerifier::kDefaultLookupBudget, catalogue);
  ASSERT_TRUE(tasks.RunUntil([&] { return item->Checksum().verdict != downloads::ChecksumVerdict::Pending; }, 60s));

  const auto& check = item->Checksum();
  EXPECT_EQ(check.verdict, c.verdict) << check.detail;
  if (c.verdict == downloads::ChecksumVerdict::NotFound) return;
  EXPECT_EQ(check.from_vendor, c.from_vendor) << "from " << check.source;
  const auto published_on = Origin(c.published_on).substr(std::string("https://").size());
  EXPECT_EQ(check.published_on, published_on);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ProvenanceTest,
    ::testing::Values(
        ProvenanceCase{"beside_the_file_on_the_vendors_host",
                       {{"vendor", "/pub/image.iso.sha256", "{sha}  image.iso\n"}},
                       "vendor",
                       {},
                       false,
                       true,
                       true,
                       "vendor"},
        // A host that serves a file and its own checksum beside it: the
        // match says only that the file is what that host meant to send.
        ProvenanceCase{"beside_the_file_on_another_host",
                       {{"other", "/pub/image.iso.sha256", "{sha}  image.iso\n"}},
                       "other",
                       {},
                       false,
                       true,
                       false,
                       "other"},
        ProvenanceCase{"the_vendors_list_for_a_file_on_another_host",
                       {{"vendor", "/sums/SHA256SUMS", "{sha}  image.iso\n"}},
                       "other",
                       {"vendor:/sums/SHA256SUMS"},
                       false,
                       true,
                       true,
                       "vendor"},
        // The vendor's address, but the answer came from elsewhere.
        ProvenanceCase{"the_vendors_address_redirected_to_another_host",
                       {{"vendor", "/sums/SHA256SUMS", "->other"}, {"other", "/sums/SHA256SUMS", "{sha}  image.iso\n"}},
                       "other",
                       {"vendor:/sums/SHA256SUMS"},
                       false,
                       true,
                       false,
                       "other"},
        // The test key is pinned for 127.0.0.1 only: signed by it, a list
        // on any host is the vendor's.
        ProvenanceCase{"a_list_signed_by_a_pinned_key_on_another_host",
                       {{"other", "/pub/SHA256SUMS", "{sha}  image.iso\n"},
                        {"other", "/pub/SHA256SUMS.gpg", "{signature of SHA256SUMS}"}},
                       "other",
                       {},
                       true,
                       true,
                       true,
                       "other"},
        ProvenanceCase{"an_unsigned_list_on_another_host_with_keys",
                       {{"other", "/pub/SHA256SUMS", "{sha}  image.iso\n"}},
                       "other",
                       {},
                       true,
                       true,
                       false,
                       "other"},
        // Without a catalogue page only a pinned key's hosts are a vendor's.
        ProvenanceCase{"no_catalogue_page",
                       {{"vendor", "/pub/image.iso.sha256", "{sha}  image.iso\n"}},
                       "vendor",
                       {},
                       false,
                       false,
                       false,
                       "vendor"},
        ProvenanceCase{"no_catalogue_page_but_a_pinned_keys_host",
                       {{"vendor", "/pub/image.iso.sha256", "{sha}  image.iso\n"}},
                       "vendor",
                       {},
                       true,
                       false,
                       true,
                       "vendor"},
        // Anyone's address that redirects to the vendor's file could have
        // picked any of the vendor's files.
        ProvenanceCase{
            "another_hosts_checksum_redirected_to_the_vendor",
            {{"other", "/pub/image.iso.sha256", "->vendor"}, {"vendor", "/pub/image.iso.sha256", "{sha}  image.iso\n"}},
            "other",
            {},
            false,
            true,
            false,
            "vendor"},
        // A page of the vendor's site that is not the entry's download
        // page (a forum post, a wiki) is anyone's word.
        ProvenanceCase{"a_value_on_a_page_of_the_site_that_is_no_download_page",
                       {},
                       "vendor",
                       {},
                       false,
                       true,
                       false,
                       "vendor",
                       downloads::ChecksumVerdict::Verified,
                       "",
                       "/forum/topic.html",
                       "image.iso {sha}",
                       "/download/"},
        ProvenanceCase{"a_value_on_the_entrys_download_page",
                       {},
                       "vendor",
                       {},
                       false,
                       true,
                       true,
                       "vendor",
                       downloads::ChecksumVerdict::Verified,
                       "",
                       "/download/linux.html",
                       "image.iso {sha}",
                       "/download/"},
        // The mirror's own checksum matches its own file; the vendor's,
        // beside the address the page linked, does not: the vendor's
        // decides.
        ProvenanceCase{"a_mirrors_own_checksum_does_not_outweigh_the_vendors",
                       {{"other", "/pub/image.iso.sha256", "{sha}  image.iso\n"},
                        {"vendor", "/pub/image.iso.sha256", std::string(64, 'c') + "  image.iso\n"}},
                       "other",
                       {},
                       false,
                       true,
                       true,
                       "vendor",
                       downloads::ChecksumVerdict::Mismatch,
                       "vendor"},
        ProvenanceCase{"a_mirrors_own_checksum_where_the_vendor_publishes_none",
                       {{"other", "/pub/image.iso.sha256", "{sha}  image.iso\n"}},
                       "other",
                       {},
                       false,
                       true,
                       false,
                       "other",
                       downloads::ChecksumVerdict::Verified,
                       "vendor"},
        // Another vendor's key vouches for that vendor's files only.
        ProvenanceCase{"a_list_signed_by_another_vendors_pinned_key",
                       {{"other", "/pub/SHA256SUMS", "{sha}  image.iso\n"},
                        {"other", "/pub/SHA256SUMS.gpg", "{other vendor's signature of SHA256SUMS}"}},
                       "other",
                       {},
                       true,
                       true,
                       false,
                       "other"},
        // A file named after the download that holds one entry for another
        // file (an older image) says nothing of this one.
        ProvenanceCase{"a_lone_entry_for_another_file",
                       {{"vendor", "/pub/image.iso.sha256", "{sha}  older-image.iso\n"}},
                       "vendor",
                       {},
                       false,
                       true,
                       false,
                       "vendor",
                       downloads::ChecksumVerdict::NotFound},
        // A list that names the file in two folders with two values: the
        // entry of the folder the file came from counts.
        ProvenanceCase{
            "a_list_naming_the_file_in_two_folders",
            {{"vendor", "/pub/SHA256SUMS", "{sha}  old/image.iso\n" + std::string(64, 'c') + "  pub/image.iso\n"}},
            "vendor",
            {},
            false,
            true,
            true,
            "vendor",
            downloads::ChecksumVerdict::Mismatch}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace korvela::verify
