// Every finished download is checked against its vendor's published SHA-256:
// the real engine downloads from loopback HTTPS servers laid out the way
// vendors publish their images, and the verdict is read from the downloads
// dialog's widgets.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "catalogue/catalogue_focus.h"
#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "verify/sha256.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using downloads::ChecksumVerdict;
using test::LoopbackServer;

using test::RandomBytes;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const std::string kSigned = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n";
const std::string kSignature = "-----BEGIN PGP SIGNATURE-----\n\niQIzBAEBCAAd\n=Zk1x\n-----END PGP SIGNATURE-----\n";
const std::string kOther = "0b1c2d3e4f5061728394a5b6c7d8e9f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A vendor's site. In the texts, {sha} stands for the image's SHA-256,
// {wrong} for another value and {http} for a plain HTTP server's origin.
struct VendorCase {
  const char* label;
  std::map<std::string, std::string> files;  // path -> body, on the HTTPS server
  std::string page_body;                     // the download page's <body>
  ChecksumVerdict verdict;
  std::string source;  // the path where the value was published, "page" for the page itself
  // Where the download starts; /get/latest redirects to /pub/image.iso.
  std::string download_path = "/pub/image.iso";
};
void PrintTo(const VendorCase& c, std::ostream* out) { *out << c.label; }

class ChecksumDialogTest : public ::testing::TestWithParam<VendorCase> {
 protected:
  ChecksumDialogTest() {
    const auto& vendor = GetParam();
    auto fill = [&](const std::string& text) {
      return ReplaceAll(ReplaceAll(ReplaceAll(text, "{sha}", image_sha256), "{wrong}", kOther), "{http}",
                        http.Origin());
    };
    http.Http().Get("/pub/SHA256SUMS", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(image_sha256 + "  image.iso\n", "text/plain");
    });
    http.Start();
    server.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>first</body></html>", "text/html");
    });
    server.Http().Get("/vendor/download.html",
                      [page = fill(vendor.page_body)](const httplib::Request&, httplib::Response& res) {
                        res.set_content("<html><body>" + page + "</body></html>", "text/html");
                      });
    server.Http().Get("/pub/image.iso", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(image, "application/octet-stream");
    });
    server.Http().Get("/get/latest",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pub/image.iso"); });
    for (const auto& [path, body] : vendor.files) {
      server.Http().Get(path, [body = fill(body)](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/plain");
      });
    }
    server.Start();
    engine.TrustTestServerCertificate();
    engine.origins.linuxmint = server.Origin();
    // The vendor's pages under /vendor/ are its download pages: a value
    // shown there is its word.
    engine.origins.vendor_extras["linuxmint"].pages = "/vendor/";
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }
  ~ChecksumDialogTest() override {
    server.Stop();
    http.Stop();
  }

  // Opens the vendor's page, then the image from it, and waits for the
  // download to end and its row to show a verdict.
  DownloadRow* DownloadFromVendorPage() {
    EXPECT_TRUE(engine.OpenPage(server.Origin() + "/vendor/download.html"));
    return engine.DownloadToVerdict(server.Origin() + GetParam().download_path, &item);
  }

  std::string image = RandomBytes(3 * 1024 * 1024 + 5, 21);
  std::string image_sha256 = verify::Sha256Hex(image);
  LoopbackServer http;
  LoopbackServer server{LoopbackServer::Tls::On};
  test::EngineWindow engine;
  std::shared_ptr<downloads::DownloadItem> item;
};

TEST_P(ChecksumDialogTest, TheDialogShowsTheDigestAndTheVerdict) {
  const auto& vendor = GetParam();
  auto* row = DownloadFromVendorPage();
  ASSERT_NE(row, nullptr);
  const auto& panel = row->Checksum;
  EXPECT_TRUE(panel.get_visible());
  EXPECT_EQ(std::string(panel.Sha256.get_text()), image_sha256);
  EXPECT_TRUE(panel.Sha256.get_selectable());
  EXPECT_TRUE(panel.CopyButton.get_sensitive());
  const std::string source =
      vendor.source == "page" ? server.Origin() + "/vendor/download.html" : server.Origin() + vendor.source;
  switch (vendor.verdict) {
    case ChecksumVerdict::Verified:
      EXPECT_EQ(std::string(panel.Verdict.get_text()), "SHA-256 verified");
      EXPECT_EQ(std::string(panel.Source.get_text()), source);
      EXPECT_TRUE(panel.Source.get_visible());
      EXPECT_FALSE(panel.Expected.get_visible());
      EXPECT_FALSE(panel.Verdict.has_css_class("checksum-mismatch"));
      break;
    case ChecksumVerdict::Mismatch:
      EXPECT_EQ(std::string(panel.Verdict.get_text()), "SHA-256 mismatch");
      EXPECT_EQ(std::string(panel.Source.get_text()), source);
      EXPECT_TRUE(panel.Expected.get_visible());
      EXPECT_TRUE(panel.Actual.get_visible());
      EXPECT_NE(std::string(panel.Expected.get_text()).find(kOther), std::string::npos);
      EXPECT_NE(std::string(panel.Actual.get_text()).find(image_sha256), std::string::npos);
      for (const auto* label : {&panel.Verdict, &panel.Expected, &panel.Actual}) {
        EXPECT_TRUE(label->has_css_class("checksum-mismatch")) << "shown in red";
      }
      // Kept, but flagged.
      EXPECT_EQ(test::ReadFile(item->TargetPath()), image);
      EXPECT_EQ(std::string(row->State.get_text()), "Completed");
      break;
    default:
      EXPECT_EQ(std::string(panel.Verdict.get_text()), "No published checksum found");
      EXPECT_FALSE(panel.Source.get_visible());
      EXPECT_FALSE(panel.Expected.get_visible());
      break;
  }
  EXPECT_TRUE(http.Requests().empty()) << "nothing is fetched over plain HTTP";
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, ChecksumDialogTest,
    ::testing::Values(
        VendorCase{"page_links_image_and_sums",
                   {{"/releases/21/SHA256SUMS", "{wrong} *other.iso\n{sha} *image.iso\n"}},
                   "<h1>Download</h1><a href='/pub/image.iso'>image.iso</a> "
                   "<a href='../releases/21/SHA256SUMS'>SHA256SUMS</a> "
                   "<a href='../releases/21/SHA256SUMS.gpg'>signature</a>",
                   ChecksumVerdict::Verified,
                   "/releases/21/SHA256SUMS"},
        VendorCase{"sha256_file_beside_the_image",
                   {{"/pub/image.iso.sha256", "{sha}\n"}},
                   "<a href='/pub/image.iso'>Get the image</a>",
                   ChecksumVerdict::Verified,
                   "/pub/image.iso.sha256"},
        VendorCase{"page_shows_the_value",
                   {{"/pub/SHA256SUMS", "{wrong}  image.iso\n"}},
                   "<table><tr><td><a href='/pub/image.iso'>image.iso</a></td><td>3.1 MB</td>"
                   "<td><code>{sha}</code></td></tr></table>",
                   ChecksumVerdict::Verified,
                   "page"},
        VendorCase{"bsd_checksum_file_linked",
                   {{"/pub/Vendor-39-x86_64-CHECKSUM", "# image.iso: 3145733 bytes\nSHA256 (image.iso) = {sha}\n"}},
                   "<a href='/pub/image.iso'>image</a> <a href='/pub/Vendor-39-x86_64-CHECKSUM'>checksums</a>",
                   ChecksumVerdict::Verified,
                   "/pub/Vendor-39-x86_64-CHECKSUM"},
        VendorCase{"clear_signed_sums_file",
                   {{"/pub/sha256sum.txt", kSigned + "{wrong} *other.iso\n{sha} *image.iso\n" + kSignature}},
                   "<a href='/pub/image.iso'>image</a>",
                   ChecksumVerdict::Verified,
                   "/pub/sha256sum.txt"},
        VendorCase{"no_checksum_anywhere", {}, "<a href='/pub/image.iso'>image</a>", ChecksumVerdict::NotFound, ""},
        VendorCase{"wrong_checksum",
                   {{"/pub/SHA256SUMS", "{sha}  other.iso\n{wrong}  image.iso\n"}},
                   "<a href='/pub/image.iso'>image</a>",
                   ChecksumVerdict::Mismatch,
                   "/pub/SHA256SUMS"},
        VendorCase{"sums_over_one_mebibyte_are_not_used",
                   {{"/pub/SHA256SUMS", "{sha}  image.iso\n" + std::string(1024 * 1024, '#') + "\n"}},
                   "<a href='/pub/image.iso'>image</a>",
                   ChecksumVerdict::NotFound,
                   ""},
        VendorCase{"redirected_to_the_image_beside_its_sums",
                   {{"/pub/SHA256SUMS", "{sha}  image.iso\n"}},
                   "<a href='/get/latest'>latest image</a>",
                   ChecksumVerdict::Verified,
                   "/pub/SHA256SUMS",
                   "/get/latest"},
        VendorCase{"sums_over_plain_http_are_not_used",
                   {},
                   "<a href='/pub/image.iso'>image</a> <a href='{http}/pub/SHA256SUMS'>SHA256SUMS</a>",
                   ChecksumVerdict::NotFound,
                   ""}),
    [](const ::testing::TestParamInfo<VendorCase>& param_info) { return std::string(param_info.param.label); });

// The catalogue entry the user chose names the vendor. Here the page and
// the file are on 127.0.0.1, with a checksum beside the file: after
// choosing Linux Mint (on 127.0.0.1) that is the vendor's checksum, after
// choosing Debian (on 127.0.0.2) it is someone else's, and the match is
// not called verified.
struct ChosenEntryCase {
  const char* label;
  std::size_t row;  // in the catalogue
  std::string verdict;
  bool green;
};
void PrintTo(const ChosenEntryCase& c, std::ostream* out) { *out << c.label; }

class ChosenEntryTest : public ::testing::TestWithParam<ChosenEntryCase> {};

TEST_P(ChosenEntryTest, TheVendorIsTheOneWhoseEntryWasChosen) {
  const auto& c = GetParam();
  const std::string image = RandomBytes(256 * 1024 + 3, 24);
  LoopbackServer server{LoopbackServer::Tls::On};
  for (const char* path : {"/download.php", "/vendor/download.html"}) {
    server.Http().Get(path, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><a href='/pub/image.iso'>image.iso</a></body></html>", "text/html");
    });
  }
  server.Http().Get("/pub/image.iso", [&image](const httplib::Request&, httplib::Response& res) {
    res.set_content(image, "application/octet-stream");
  });
  server.Http().Get("/pub/image.iso.sha256", [&image](const httplib::Request&, httplib::Response& res) {
    res.set_content(verify::Sha256Hex(image) + "  image.iso\n", "text/plain");
  });
  server.Start();
  test::EngineWindow engine;
  engine.TrustTestServerCertificate();
  engine.origins.linuxmint = server.Origin();
  // Nothing listens there: choosing Debian loads nothing, and sends no
  // request off this machine.
  engine.origins.debian = "https://127.0.0.2:1";
  engine.Show();
  ASSERT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  engine.Window().VSTFocusChanged(catalogue::CatalogueNode(c.row));
  ASSERT_TRUE(engine.OpenPage(server.Origin() + "/vendor/download.html"));
  auto* row = engine.DownloadToVerdict(server.Origin() + "/pub/image.iso");
  ASSERT_NE(row, nullptr);
  const auto& panel = row->Checksum;
  EXPECT_EQ(std::string(panel.Verdict.get_text()),
            ReplaceAll(c.verdict, "{host}", server.Origin().substr(std::string("https://").size())));
  EXPECT_EQ(panel.Verdict.has_css_class("checksum-verified"), c.green);
  EXPECT_FALSE(panel.Verdict.has_css_class("checksum-mismatch"));
  EXPECT_EQ(std::string(panel.Source.get_text()), server.Origin() + "/pub/image.iso.sha256");
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ChosenEntryTest,
                         ::testing::Values(ChosenEntryCase{"linux_mint_on_this_host", 15, "SHA-256 verified", true},
                                           ChosenEntryCase{"debian_on_another_host", 13,
                                                           "SHA-256 matches the checksum published on {host}", false}),
                         [](const ::testing::TestParamInfo<ChosenEntryCase>& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace korvela::ui
