// Real checksum lists as Ubuntu, Fedora, Linux Mint and openSUSE signed
// them, served under the vendors' own host names (sent to a loopback HTTPS
// server) at the paths where each vendor serves them, checked with the key
// ring the program ships. The images they list are not here: a file of
// the test's own under a listed name must read as signed by the vendor's
// key beside a checksum mismatch, and the same list with one digit changed
// as a signature that does not match.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/file_io.h"
#include "downloads/downloads.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/task_queue.h"
#include "support/temp_dir.h"
#include "verify/download_verifier.h"
#include "verify/pinned_keys.h"

namespace korvela::verify {
namespace {

using namespace std::chrono_literals;
using downloads::ChecksumVerdict;
using downloads::SignatureVerdict;

std::string Fixture(const std::string& path) {
  std::string bytes;
  int error = 0;
  const auto file = std::string(KORVELA_VERIFY_FIXTURES) + "/" + path;
  if (!core::ReadWholeFile(file, bytes, error)) ADD_FAILURE() << "cannot read " << file;
  return bytes;
}

// One vendor's publication: the files on their hosts, the image's address
// as the catalogue's page links it and, where the vendor sends downloads to
// a mirror, the mirror's.
struct Publication {
  std::string label;
  std::string page;                          // the download page the download started from
  std::string link;                          // the image's address on the page
  std::string image;                         // where the download came from, after redirects
  std::map<std::string, std::string> files;  // address -> body
  std::string list;                          // the signed list's address among them
  std::string key_name;
  std::string fingerprint;
};

std::vector<Publication> Publications() {
  const std::string ubuntu = "https://releases.ubuntu.com/26.04/";
  const std::string fedora_mirror = "https://mirrors.edge.kernel.org/fedora/releases/43/Everything/x86_64/iso/";
  const std::string fedora_list = "Fedora-Everything-43-1.6-x86_64-CHECKSUM";
  const std::string fedora_image = "Fedora-Everything-netinst-x86_64-43-1.6.iso";
  const std::string mint = "https://mirrors.edge.kernel.org/linuxmint/stable/22.1/";
  const std::string suse = "https://download.opensuse.org/tumbleweed/appliances/";
  const std::string suse_image = "openSUSE-Tumbleweed-Minimal-VM.x86_64-1.0.0-Cloud-Snapshot20261117.qcow2";
  const std::string suse_folder = "opensuse-tumbleweed-cloud-20261117/";
  return {
      {"ubuntu",
       "https://ubuntu.com/download/desktop",
       ubuntu + "ubuntu-26.04-desktop-amd64.iso",
       ubuntu + "ubuntu-26.04-desktop-amd64.iso",
       {{ubuntu + "SHA256SUMS", Fixture("ubuntu-26.04/SHA256SUMS")},
        {ubuntu + "SHA256SUMS.gpg", Fixture("ubuntu-26.04/SHA256SUMS.gpg")}},
       ubuntu + "SHA256SUMS",
       "Ubuntu CD Image Automatic Signing Key (2012)",
       "843938DF228D22F7B3742BC0D94AA3F0EFE21092"},
      // Fedora's download host sends every download to a mirror, whose
      // folder index lists the clear-signed CHECKSUM.
      {"fedora",
       "https://fedoraproject.org/everything/download",
       "https://download.fedoraproject.org/pub/fedora/linux/releases/43/Everything/x86_64/iso/" + fedora_image,
       fedora_mirror + fedora_image,
       {{fedora_mirror + fedora_list, Fixture("fedora-43-everything/" + fedora_list)},
        {fedora_mirror, "<html><body><pre><a href=\"../\">../</a>\n<a href=\"" + fedora_list + "\">" + fedora_list +
                            "</a>\n<a href=\"" + fedora_image + "\">" + fedora_image + "</a>\n</pre></body></html>"}},
       fedora_mirror + fedora_list,
       "Fedora (43)",
       "C6E7F081CF80E13146676E88829B606631645531"},
      {"linuxmint",
       "https://www.linuxmint.com/edition.php?id=319",
       mint + "linuxmint-22.1-cinnamon-64bit.iso",
       mint + "linuxmint-22.1-cinnamon-64bit.iso",
       {{mint + "sha256sum.txt", Fixture("mint-22.1/sha256sum.txt")},
        {mint + "sha256sum.txt.gpg", Fixture("mint-22.1/sha256sum.txt.gpg")}},
       mint + "sha256sum.txt",
       "Linux Mint ISO Signing Key",
       "27DEB15644C6B3CF3BD7D291300F846BA25BAE09"},
      {"opensuse",
       "https://get.opensuse.org/tumbleweed/",
       suse + suse_image,
       suse + suse_image,
       {{suse + suse_image + ".sha256", Fixture(suse_folder + suse_image + ".sha256")},
        {suse + suse_image + ".sha256.asc", Fixture(suse_folder + suse_image + ".sha256.asc")}},
       suse + suse_image + ".sha256",
       "openSUSE Project Signing Key (2022)",
       "AD485664E901B867051AB15F35A2F86E29B700A4"},
  };
}

// The list with the first hex digit of its last entry changed.
std::string WithOneDigitChanged(std::string list) {
  auto at = list.rfind("SHA256 (");
  at = at == std::string::npos ? list.rfind('\n', list.size() - 2) + 1 : list.find(") = ", at) + 4;
  list[at] = list[at] == '0' ? '1' : '0';
  return list;
}

downloads::ChecksumCheck CheckOwnFile(const Publication& publication, bool tamper_list) {
  test::LoopbackServer server(test::LoopbackServer::Tls::On, "vendors");
  std::map<std::string, std::string> by_path;
  for (const auto& [address, body] : publication.files) {
    const auto path = address.substr(address.find('/', std::string("https://").size()));
    by_path[path] = address == publication.list && tamper_list ? WithOneDigitChanged(body) : body;
  }
  const auto link_path = publication.link.substr(publication.link.find('/', 8));
  const auto image_path = publication.image.substr(publication.image.find('/', 8));
  for (const auto& [path, body] : by_path) {
    server.Http().Get(path, [body = body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  if (link_path != image_path) {
    server.Http().Get(link_path, [image = publication.image](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(image);
    });
  }
  server.Start();

  test::TempDir dir;
  downloads::DownloadList list(dir.path());
  test::TaskQueue tasks;
  const auto name = publication.image.substr(publication.image.rfind('/') + 1);
  auto item = list.Add(publication.link);
  item->SetSuggestedName(name);
  item->SetResponseUri(publication.image);
  item->SetTarget(dir.path() / name);
  std::ofstream(dir.path() / name, std::ios::binary) << test::RandomBytes(64 * 1024, 7);
  item->SetPage({publication.page, "Download", {publication.link}});
  item->Complete(item->TargetPath());

  ChecksumFetchOptions options;
  options.ca_file = test::TestCertificatePath("ca");
  options.connect_timeout = 2s;
  options.read_timeout = 2s;
  options.total_timeout = 10s;
  options.key_folders = {std::filesystem::path(KORVELA_BIN_DIR) / "keys"};
  for (const char* host :
       {"releases.ubuntu.com", "download.fedoraproject.org", "mirrors.edge.kernel.org", "download.opensuse.org"}) {
    options.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server.Port()));
  }
  DownloadVerifier verifier(list, tasks.Poster(), options, DownloadVerifier::kDefaultLookupBudget,
                            [page = publication.page] { return page; });
  EXPECT_TRUE(tasks.RunUntil([&] { return item->Checksum().verdict != ChecksumVerdict::Pending; }, 60s));
  return item->Checksum();
}

class VendorSignedListTest : public ::testing::TestWithParam<Publication> {};

TEST_P(VendorSignedListTest, AFileOfOurOwnReadsAsAMismatchBesideTheVendorsSignature) {
  const auto& publication = GetParam();
  const auto check = CheckOwnFile(publication, false);
  EXPECT_EQ(check.verdict, ChecksumVerdict::Mismatch) << check.detail;
  EXPECT_EQ(check.source, publication.list);
  EXPECT_TRUE(check.from_vendor);
  EXPECT_EQ(check.signature.verdict, SignatureVerdict::Signed)
      << check.signature.detail << " at " << check.signature.source;
  EXPECT_EQ(check.signature.key_name, publication.key_name);
  EXPECT_EQ(check.signature.fingerprint, publication.fingerprint);
  EXPECT_FALSE(check.signature.over_image);
}

TEST_P(VendorSignedListTest, TheListWithOneDigitChangedIsABadSignature) {
  const auto check = CheckOwnFile(GetParam(), true);
  EXPECT_EQ(check.verdict, ChecksumVerdict::Mismatch) << check.detail;
  EXPECT_EQ(check.signature.verdict, SignatureVerdict::Bad)
      << check.signature.detail << " at " << check.signature.source;
  EXPECT_FALSE(check.signature.over_image);
}

INSTANTIATE_TEST_SUITE_P(Vendors, VendorSignedListTest, ::testing::ValuesIn(Publications()),
                         [](const ::testing::TestParamInfo<Publication>& param_info) {
                           return param_info.param.label;
                         });

}  // namespace
}  // namespace korvela::verify
