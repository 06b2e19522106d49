// Each vendor of the catalogue as it really publishes: the image, its
// checksum files and signatures laid out on loopback HTTPS servers (a
// primary host and a mirror with folder indexes), signed with test keys
// from a test-only key folder, and the verdicts the checker reaches for a
// finished download.

#include <gtest/gtest.h>

#include <fstream>

#include "core/web_address.h"
#include "downloads/downloads.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/task_queue.h"
#include "support/temp_dir.h"
#include "support/vendor_sites.h"
#include "verify/download_verifier.h"
#include "verify/checksum_sources.h"

namespace korvela::verify {
namespace {

using namespace std::chrono_literals;
using downloads::ChecksumVerdict;
using downloads::SignatureVerdict;
using test::LoopbackServer;
using test::VendorSite;
using verify::DownloadVerifier;

// The signers, the sites and the test key folder, made once for the run.
test::VendorFixtures& Shared() {
  static test::VendorFixtures fixtures(512 * 1024 + 3, 22);
  return fixtures;
}

std::vector<std::string> Labels() {
  std::vector<std::string> labels;
  for (const auto& site : Shared().sites) labels.push_back(site.label);
  return labels;
}

using test::TaskQueue;

ChecksumFetchOptions Options(const std::filesystem::path& keys) {
  ChecksumFetchOptions options;
  options.ca_file = test::TestCertificatePath("ca");
  options.connect_timeout = 2s;
  options.read_timeout = 2s;
  options.total_timeout = 10s;
  options.key_folders = {keys};
  return options;
}

// A finished download of the site's image, as the engine leaves one: the
// address the page linked, the one it came from after redirects, the file.
downloads::ChecksumCheck Check(const VendorSite& site, const std::string& primary, const std::string& mirror) {
  test::TempDir dir;
  downloads::DownloadList list(dir.path());
  TaskQueue tasks;
  const std::string link = primary + site.link_path;
  auto item = list.Add(link);
  item->SetSuggestedName(site.image_name);
  item->SetResponseUri(site.mirror_path.empty() ? link : mirror + site.mirror_path);
  item->SetTarget(dir.path() / site.image_name);
  std::ofstream(dir.path() / site.image_name, std::ios::binary) << Shared().image;
  item->SetPage({primary + "/download/", "Download " + site.image_name, {link}});
  item->Complete(item->TargetPath());
  // The user came from the vendor's catalogue entry, on the primary host.
  DownloadVerifier verifier(list, tasks.Poster(), Options(Shared().keys.path()), DownloadVerifier::kDefaultLookupBudget,
                            [primary] { return primary + "/"; });
  EXPECT_TRUE(tasks.RunUntil([&] { return item->Checksum().verdict != downloads::ChecksumVerdict::Pending; }, 60s));
  return item->Checksum();
}

class VendorTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VendorTest, ConcludesWhatTheVendorsPublicationsSay) {
  const auto& site = test::SiteNamed(Shared().sites, GetParam());
  LoopbackServer primary(LoopbackServer::Tls::On);
  LoopbackServer mirror(LoopbackServer::Tls::On);
  test::ServeVendorSite(site, Shared().image, primary, mirror);
  primary.Start();
  mirror.Start();
  const auto check = Check(site, primary.Origin(), mirror.Origin());

  EXPECT_EQ(check.verdict, site.hash) << check.detail;
  EXPECT_EQ(check.algorithm, site.algorithm);
  EXPECT_EQ(check.weak, site.algorithm == "MD5" || site.algorithm == "SHA-1");
  EXPECT_EQ(check.signature.verdict, site.signature) << check.signature.detail << " at " << check.signature.source;
  if (site.signature == downloads::SignatureVerdict::Signed) {
    EXPECT_EQ(check.signature.fingerprint, Shared().signers.vendor.Fingerprint());
    EXPECT_EQ(check.signature.key_name, "Korvela Test signing key");
    EXPECT_FALSE(check.signature.source.empty());
  }
  if (site.hash != downloads::ChecksumVerdict::NotFound) {
    EXPECT_FALSE(check.source.empty());
    EXPECT_TRUE(check.from_vendor) << "published on " << check.published_on;
    EXPECT_EQ(check.published_on, core::HostAndPort(check.source));
  }
  // A few requests per download, whatever the layout.
  EXPECT_LE(primary.Requests().size() + mirror.Requests().size(), kMaxLookupFetches);
}

INSTANTIATE_TEST_SUITE_P(Vendors, VendorTest, ::testing::ValuesIn(Labels()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

TEST(VendorSignature, ASignatureWhereNoKeyIsPinnedForTheVendorIsNotChecked) {
  // Ubuntu's layout on a host that no pinned key vouches for ("localhost"),
  // signed by a key the program does not have: the way the program meets
  // vendors whose keys it does not ship.
  auto site = test::SiteNamed(Shared().sites, "signed_by_an_unknown_key");
  LoopbackServer primary(LoopbackServer::Tls::On);
  LoopbackServer mirror(LoopbackServer::Tls::On);
  test::ServeVendorSite(site, Shared().image, primary, mirror);
  primary.Start();
  mirror.Start();
  const auto check = Check(site, "https://localhost:" + std::to_string(primary.Port()), mirror.Origin());
  EXPECT_EQ(check.verdict, downloads::ChecksumVerdict::Verified);
  EXPECT_EQ(check.signature.verdict, downloads::SignatureVerdict::NoVendorKey);
}

TEST(VendorSignature, WithoutKeyFoldersNoSignatureIsLookedFor) {
  const auto& site = test::SiteNamed(Shared().sites, "ubuntu");
  LoopbackServer primary(LoopbackServer::Tls::On);
  LoopbackServer mirror(LoopbackServer::Tls::On);
  test::ServeVendorSite(site, Shared().image, primary, mirror);
  primary.Start();
  mirror.Start();
  test::TempDir dir;
  downloads::DownloadList list(dir.path());
  TaskQueue tasks;
  auto item = list.Add(primary.Origin() + site.link_path);
  item->SetSuggestedName(site.image_name);
  item->SetTarget(dir.path() / site.image_name);
  std::ofstream(dir.path() / site.image_name, std::ios::binary) << Shared().image;
  item->SetPage({primary.Origin() + "/", "", {}});
  item->Complete(item->TargetPath());
  auto options = Options({});
  options.key_folders.clear();
  DownloadVerifier verifier(list, tasks.Poster(), options);
  ASSERT_TRUE(tasks.RunUntil([&] { return item->Checksum().verdict != downloads::ChecksumVerdict::Pending; }, 60s));
  EXPECT_EQ(item->Checksum().verdict, downloads::ChecksumVerdict::Verified);
  EXPECT_EQ(item->Checksum().signature.verdict, downloads::SignatureVerdict::NotLookedFor);
  for (const auto& request : primary.Requests()) EXPECT_EQ(request.path.find(".gpg"), std::string::npos);
}

}  // namespace
}  // namespace korvela::verify
