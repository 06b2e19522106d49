#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "downloads/downloads.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"

namespace korvela::test {

// The keys the vendor fixtures sign with, and the test-only key folder that
// pins some of them: "Korvela Test" for 127.0.0.1 (every loopback vendor),
// "Other Vendor" for a host the tests never use, and a key that is revoked.
// The stranger's key is pinned nowhere.
struct VendorSigners {
  VendorSigners();
  void WriteKeyFolder(const std::filesystem::path& folder) const;
  // "Korvela Test signing key (ABCD EF01 ... 2345)" and the like.
  std::string KeyText(const TestSigner& signer, const std::string& vendor) const;

  TestSigner vendor{"Korvela Test <test@korvela.invalid>"};
  TestSigner other{"Other Vendor <other@korvela.invalid>"};
  TestSigner revoked{"Revoked <revoked@korvela.invalid>"};
  TestSigner stranger{"Stranger <stranger@korvela.invalid>"};
};

// One vendor's download site as the table describes it: the image
// and its checksum files laid out as the vendor publishes them, on a
// primary host and, where the vendor sends downloads to mirrors, on a
// mirror host with a folder index.
struct VendorSite {
  VendorSite(std::string site_label, std::string image) : label(std::move(site_label)), image_name(std::move(image)) {}

  std::string label;
  std::string image_name;
  std::map<std::string, std::string> primary;  // path -> body
  std::map<std::string, std::string> mirror;
  // The mirror answers a folder's address with an index of its files.
  bool mirror_index = false;
  // The image's path on the primary host, as the page links it; when
  // mirror_path is set, the primary redirects there (on the mirror host).
  std::string link_path;
  std::string mirror_path;
  // What the program should conclude.
  downloads::ChecksumVerdict hash = downloads::ChecksumVerdict::Verified;
  std::string algorithm = "SHA-256";
  downloads::SignatureVerdict signature = downloads::SignatureVerdict::None;
  // The same as the downloads window words it.
  std::string hash_text;
  std::string signature_text;
};

// Every row of the table, plus the ways a signature goes wrong; `image` is
// the image's content.
std::vector<VendorSite> VendorSites(const std::string& image, const VendorSigners& signers);
const VendorSite& SiteNamed(const std::vector<VendorSite>& sites, const std::string& label);

// Registers the site's files on the two servers (before they start): the
// image at its paths, the redirect to the mirror, the index pages. The
// servers must outlive their serving.
void ServeVendorSite(const VendorSite& site, const std::string& image, LoopbackServer& primary, LoopbackServer& mirror);

// The signers, every site over one image of `image_size` random bytes and a
// key folder with the test keys pinned for the loopback hosts; a test
// program makes one and shares it between its tests.
struct VendorFixtures {
  VendorFixtures(std::size_t image_size, unsigned seed);
  VendorSigners signers;
  std::string image;
  std::vector<VendorSite> sites;
  TempDir keys;
};

}  // namespace korvela::test
