// The downloads window's two verdict lines, the checksum's and the
// signature's, for vendors laid out as they publish: the real engine
// downloads from loopback HTTPS servers (a primary host and a mirror), the
// test keys come from a test-only key folder, and the verdicts are read from
// the window's widgets.

#include <gtest/gtest.h>

#include "support/gtk/engine_window.h"
#include "support/gtk/gtk_test_support.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "support/vendor_sites.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// The signers, the sites and the test key folder, made once for the run.
test::VendorFixtures& Shared() {
  static test::VendorFixtures fixtures(768 * 1024 + 1, 23);
  return fixtures;
}

class SignatureDialogTest : public ::testing::TestWithParam<std::string> {
 protected:
  SignatureDialogTest() : site(test::SiteNamed(Shared().sites, GetParam())) {
    primary.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>first</body></html>", "text/html");
    });
    primary.Http().Get("/vendor/download.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><body><h1>Download</h1><a href='" + site.link_path + "'>" + site.image_name + "</a></body></html>",
          "text/html");
    });
    test::ServeVendorSite(site, Shared().image, primary, mirror);
    primary.Start();
    mirror.Start();
    engine.TrustTestServerCertificate();
    engine.origins.linuxmint = primary.Origin();
    engine.checksum_fetch.key_folders = {Shared().keys.path()};
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }
  ~SignatureDialogTest() override {
    primary.Stop();
    mirror.Stop();
  }

  DownloadRow* Download() {
    EXPECT_TRUE(engine.OpenPage(primary.Origin() + "/vendor/download.html"));
    return engine.DownloadToVerdict(primary.Origin() + site.link_path, nullptr, [this] {
      std::string seen;
      for (const auto& request : primary.Requests()) seen += "\n  asked: " + request.path;
      for (const auto& request : mirror.Requests()) seen += "\n  asked the mirror: " + request.path;
      return seen;
    });
  }

  const test::VendorSite& site;
  LoopbackServer primary{LoopbackServer::Tls::On};
  LoopbackServer mirror{LoopbackServer::Tls::On};
  test::EngineWindow engine;
};

TEST_P(SignatureDialogTest, TheRowShowsTheChecksumAndTheSignatureVerdicts) {
  auto* row = Download();
  ASSERT_NE(row, nullptr);
  const auto& panel = row->Checksum;
  EXPECT_EQ(std::string(panel.Verdict.get_text()), site.hash_text);
  EXPECT_TRUE(panel.Signature.get_visible());
  EXPECT_EQ(std::string(panel.Signature.get_text()), site.signature_text);

  using downloads::ChecksumVerdict;
  using downloads::SignatureVerdict;
  const bool weak = site.algorithm == "MD5" || site.algorithm == "SHA-1";
  // Green only for a strong match and a good signature of this vendor; red
  // for a mismatch and for a signature that fails.
  EXPECT_EQ(panel.Verdict.has_css_class("checksum-verified"), site.hash == ChecksumVerdict::Verified && !weak);
  EXPECT_EQ(panel.Verdict.has_css_class("checksum-mismatch"), site.hash == ChecksumVerdict::Mismatch);
  const bool signed_ok = site.signature == SignatureVerdict::Signed && site.hash != ChecksumVerdict::Mismatch;
  const bool failed = site.signature == SignatureVerdict::Bad || site.signature == SignatureVerdict::KeyNotValid ||
                      (site.signature == SignatureVerdict::Signed && site.hash == ChecksumVerdict::Mismatch);
  EXPECT_EQ(panel.Signature.has_css_class("checksum-verified"), signed_ok);
  EXPECT_EQ(panel.Signature.has_css_class("checksum-mismatch"), failed);
  // The pasted-checksum box stays.
  EXPECT_TRUE(panel.PasteEntry.get_sensitive());
}

INSTANTIATE_TEST_SUITE_P(Vendors, SignatureDialogTest,
                         ::testing::Values("ubuntu", "fedora", "archlinux", "knoppix", "knoppix_mirror_without_index",
                                           "rescatux_md5_only", "kaspersky_nothing_published",
                                           "signature_over_other_content", "signed_by_an_unknown_key",
                                           "signed_list_file_differs"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

// However the vendor's page starts the download of an alias that its server
// sends on to a mirror under another name, the checksum published beside
// the alias is found.
class AliasDownloadTest : public ::testing::TestWithParam<std::string> {
 protected:
  AliasDownloadTest() : site(test::SiteNamed(Shared().sites, "opensuse")) {
    primary.Http().Get("/download.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>first</body></html>", "text/html");
    });
    // The vendor's page, which leads to the alias by a link it clicks, a
    // script or a refresh.
    primary.Http().Get("/vendor/download.html", [this](const httplib::Request& request, httplib::Response& res) {
      const std::string how = request.get_param_value("how");
      const std::string& alias = site.link_path;
      std::string head, body = "<h1>Download</h1><a id='l' href='" + alias + "'>" + site.image_name + "</a>";
      if (how == "link") body += "<script>l.click();</script>";
      if (how == "script") body += "<script>setTimeout(() => location.href = '" + alias + "', 100);</script>";
      if (how == "refresh") head = "<meta http-equiv='refresh' content='0;url=" + alias + "'>";
      res.set_content("<html><head>" + head + "</head><body>" + body + "</body></html>", "text/html");
    });
    test::ServeVendorSite(site, Shared().image, primary, mirror);
    primary.Start();
    mirror.Start();
    engine.TrustTestServerCertificate();
    engine.origins.linuxmint = primary.Origin();
    engine.checksum_fetch.key_folders = {Shared().keys.path()};
    engine.Show();
    EXPECT_TRUE(engine.WaitForStatus("Navigation completed. HTTP Status code: 200"));
  }
  ~AliasDownloadTest() override {
    primary.Stop();
    mirror.Stop();
  }

  const test::VendorSite& site;
  LoopbackServer primary{LoopbackServer::Tls::On};
  LoopbackServer mirror{LoopbackServer::Tls::On};
  test::EngineWindow engine;
};

TEST_P(AliasDownloadTest, TheChecksumBesideTheAliasIsFound) {
  const std::string how = GetParam();
  std::shared_ptr<downloads::DownloadItem> item;
  // The program itself opens the alias, or the vendor's page that leads there.
  auto* row = engine.DownloadToVerdict(
      how == "program" ? primary.Origin() + site.link_path : primary.Origin() + "/vendor/download.html?how=" + how,
      &item);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(item->SourceUri(), primary.Origin() + site.link_path);
  EXPECT_EQ(item->ResponseUri(), mirror.Origin() + site.mirror_path);
  EXPECT_EQ(std::string(row->Checksum.Verdict.get_text()), site.hash_text);
  EXPECT_EQ(std::string(row->Checksum.Signature.get_text()), site.signature_text);
}

INSTANTIATE_TEST_SUITE_P(Navigations, AliasDownloadTest, ::testing::Values("program", "link", "script", "refresh"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

}  // namespace
}  // namespace korvela::ui
