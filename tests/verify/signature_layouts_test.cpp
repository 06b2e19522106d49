// The three ways vendors sign a download (a detached signature over the
// checksum list, a clear-signed list, a detached signature over the image),
// each as a table of what can go wrong with it: a finished download checked
// against a loopback HTTPS site laid out that way, signed by throw-away keys
// that a test key folder pins in place of the vendors'.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "downloads/downloads.h"
#include "support/loopback_server.h"
#include "support/random_bytes.h"
#include "support/task_queue.h"
#include "support/temp_dir.h"
#include "support/test_signing.h"
#include "verify/digest.h"
#include "verify/download_verifier.h"
#include "verify/signature_layouts.h"

namespace korvela::verify {
namespace {

using namespace std::chrono_literals;
using downloads::ChecksumVerdict;
using downloads::SignatureVerdict;
using test::LoopbackServer;
using test::TestSigner;

// The keys, made once for the run: the vendor's (also as the key of two
// releases of a vendor that has one per release), another vendor's, one
// whose expiry has passed, one revoked, and one pinned nowhere.
struct Signers {
  Signers() {
    revoked.Revoke();
    expired.Expire();
    vendor.WriteKeyFile(keys.path(), "vendor", "Korvela Test", {"127.0.0.1"});
    release_43.WriteKeyFile(keys.path(), "fedora-43", "Fedora", {"127.0.0.1"}, "43");
    release_42.WriteKeyFile(keys.path(), "fedora-42", "Fedora", {"127.0.0.1"}, "42");
    other.WriteKeyFile(keys.path(), "other", "Other Vendor", {"other-vendor.invalid"});
    expired.WriteKeyFile(keys.path(), "expired", "Expired", {"127.0.0.1"});
    revoked.WriteKeyFile(keys.path(), "revoked", "Revoked", {"127.0.0.1"});
  }
  TestSigner vendor{"Korvela Test <test@korvela.invalid>"};
  TestSigner release_43{"Fedora (43) <fedora-43@korvela.invalid>"};
  TestSigner release_42{"Fedora (42) <fedora-42@korvela.invalid>"};
  TestSigner other{"Other Vendor <other@korvela.invalid>"};
  TestSigner expired{"Expired <expired@korvela.invalid>"};
  TestSigner revoked{"Revoked <revoked@korvela.invalid>"};
  TestSigner stranger{"Stranger <stranger@korvela.invalid>"};
  test::TempDir keys;
};

Signers& Keys() {
  static Signers signers;
  return signers;
}

const std::string& Image() {
  static const std::string image = test::RandomBytes(256 * 1024 + 7, 38);
  return image;
}

// The same image with one byte changed, as a tampered copy would be.
std::string Tampered(std::string data) {
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x01);
  return data;
}

// The first digit of the value on the line that names `name` changed:
// "HEX  NAME" or "SHA256 (NAME) = HEX".
std::string WithOneDigitChanged(std::string list, const std::string& name) {
  const auto named = list.find(name);
  const auto line_end = list.find('\n', named);
  const auto line = list.rfind('\n', named);
  auto at = line == std::string::npos ? 0 : line + 1;
  if (const auto equals = list.find(") = ", named); equals != std::string::npos && equals < line_end) at = equals + 4;
  list[at] = list[at] == '0' ? '1' : '0';
  return list;
}

struct Outcome {
  downloads::ChecksumCheck check;
  std::vector<std::string> paths;  // every path the site was asked for
};

// A finished download of `image_name` from `folder` on the site, its file
// holding `downloaded`, checked with the test keys.
Outcome Check(const std::map<std::string, std::string>& files, const std::string& folder, const std::string& image_name,
              const std::string& served_image, const std::string& downloaded) {
  LoopbackServer server(LoopbackServer::Tls::On);
  for (const auto& [path, body] : files) {
    server.Http().Get(path, [body = body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  server.Http().Get(folder + image_name, [served_image](const httplib::Request&, httplib::Response& res) {
    res.set_content(served_image, "application/octet-stream");
  });
  server.Start();
  test::TempDir dir;
  downloads::DownloadList list(dir.path());
  test::TaskQueue tasks;
  const std::string link = server.Origin() + folder + image_name;
  auto item = list.Add(link);
  item->SetSuggestedName(image_name);
  item->SetResponseUri(link);
  item->SetTarget(dir.path() / image_name);
  std::ofstream(dir.path() / image_name, std::ios::binary) << downloaded;
  item->SetPage({server.Origin() + "/download/", "Download " + image_name, {link}});
  item->Complete(item->TargetPath());
  ChecksumFetchOptions options;
  options.ca_file = test::TestCertificatePath("ca");
  options.connect_timeout = 2s;
  options.read_timeout = 2s;
  options.total_timeout = 10s;
  options.key_folders = {Keys().keys.path()};
  DownloadVerifier verifier(list, tasks.Poster(), options, DownloadVerifier::kDefaultLookupBudget,
                            [origin = server.Origin()] { return origin + "/"; });
  EXPECT_TRUE(tasks.RunUntil([&] { return item->Checksum().verdict != ChecksumVerdict::Pending; }, 60s));
  Outcome outcome{item->Checksum(), {}};
  for (const auto& request : server.Requests()) outcome.paths.push_back(request.path);
  return outcome;
}

const TestSigner* Vendor() { return &Keys().vendor; }
const TestSigner* Release43() { return &Keys().release_43; }
const TestSigner* Release42() { return &Keys().release_42; }
const TestSigner* OtherVendor() { return &Keys().other; }
const TestSigner* Expired() { return &Keys().expired; }
const TestSigner* Revoked() { return &Keys().revoked; }
const TestSigner* Stranger() { return &Keys().stranger; }

// What one row expects.
struct Expected {
  ChecksumVerdict hash;
  SignatureVerdict signature;
  const TestSigner* (*key)();  // the key the verdict names; null for none
  bool expired = false;
};

void ExpectOutcome(const Outcome& outcome, const Expected& expected) {
  const auto& check = outcome.check;
  EXPECT_EQ(check.verdict, expected.hash) << check.detail;
  EXPECT_EQ(check.signature.verdict, expected.signature) << check.signature.detail << " at " << check.signature.source;
  if (expected.key) {
    EXPECT_EQ(check.signature.fingerprint, expected.key()->Fingerprint());
  }
  EXPECT_EQ(check.signature.key_expired, expected.expired) << check.signature.detail;
  EXPECT_LE(outcome.paths.size(), kMaxLookupFetches);
}

// Which key signs, and what was changed after it signed.
enum class Change { None, List, Image };
struct Row {
  const char* label;
  const TestSigner* (*signer)();
  Change change;
  Expected expected;
};

std::string Label(const ::testing::TestParamInfo<Row>& info) { return info.param.label; }

// Ubuntu's layout: SHA256SUMS with SHA256SUMS.gpg beside it.
class DetachedOverListTest : public ::testing::TestWithParam<Row> {};

TEST_P(DetachedOverListTest, ConcludesWhatTheSignatureSays) {
  const auto& row = GetParam();
  const std::string name = "ubuntu-26.04-desktop-amd64.iso";
  const auto sha256 = DigestHex(HashAlgorithm::Sha256, Image());
  const auto sums = std::string(64, 'e') + " *ubuntu-26.04-live-server-amd64.iso\n" + sha256 + " *" + name + "\n";
  const auto signature = row.signer()->SignDetached(sums, true);
  const auto published = row.change == Change::List ? WithOneDigitChanged(sums, name) : sums;
  const auto downloaded = row.change == Change::Image ? Tampered(Image()) : Image();
  const auto outcome = Check({{"/26.04/SHA256SUMS", published}, {"/26.04/SHA256SUMS.gpg", signature}}, "/26.04/", name,
                             downloaded, downloaded);
  ExpectOutcome(outcome, row.expected);
  EXPECT_EQ(outcome.check.signature.source.substr(outcome.check.signature.source.rfind('/')), "/SHA256SUMS.gpg");
  EXPECT_FALSE(outcome.check.signature.over_image);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetachedOverListTest,
    ::testing::Values(
        Row{"good", Vendor, Change::None, {ChecksumVerdict::Verified, SignatureVerdict::Signed, Vendor}},
        Row{"tampered_list", Vendor, Change::List, {ChecksumVerdict::Mismatch, SignatureVerdict::Bad, Vendor}},
        Row{"tampered_image", Vendor, Change::Image, {ChecksumVerdict::Mismatch, SignatureVerdict::Signed, Vendor}},
        Row{"another_vendors_key",
            OtherVendor,
            Change::None,
            {ChecksumVerdict::Verified, SignatureVerdict::OtherVendor, OtherVendor}},
        Row{"expired_key",
            Expired,
            Change::None,
            {ChecksumVerdict::Verified, SignatureVerdict::KeyNotValid, Expired, true}},
        Row{"revoked_key", Revoked, Change::None, {ChecksumVerdict::Verified, SignatureVerdict::KeyNotValid, Revoked}},
        Row{"unknown_key", Stranger, Change::None, {ChecksumVerdict::Verified, SignatureVerdict::UnknownKey, nullptr}}),
    Label);

// Fedora's layout: the clear-signed CHECKSUM beside the image, whose key
// must be the one of the release its name names.
class ClearSignedListTest : public ::testing::TestWithParam<Row> {};

TEST_P(ClearSignedListTest, ConcludesWhatTheSignatureSays) {
  const auto& row = GetParam();
  const std::string name = "Fedora-Everything-netinst-x86_64-43-1.6.iso";
  const std::string folder = "/pub/fedora/linux/releases/43/Everything/x86_64/iso/";
  const auto text = "# " + name + ": " + std::to_string(Image().size()) + " bytes\nSHA256 (" + name +
                    ") = " + DigestHex(HashAlgorithm::Sha256, Image()) + "\n";
  const auto signed_list = row.signer()->ClearSign(text);
  const auto published = row.change == Change::List ? WithOneDigitChanged(signed_list, "SHA256 (") : signed_list;
  const auto downloaded = row.change == Change::Image ? Tampered(Image()) : Image();
  const auto outcome =
      Check({{folder + "Fedora-Everything-43-1.6-x86_64-CHECKSUM", published},
             {folder, "<html><body><a href=\"Fedora-Everything-43-1.6-x86_64-CHECKSUM\">CHECKSUM</a> <a href=\"" +
                          name + "\">" + name + "</a></body></html>"}},
            folder, name, downloaded, downloaded);
  ExpectOutcome(outcome, row.expected);
  if (row.expected.signature != SignatureVerdict::UnknownKey) {
    EXPECT_NE(outcome.check.signature.source.find("-CHECKSUM"), std::string::npos) << outcome.check.signature.source;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClearSignedListTest,
    ::testing::Values(
        Row{"good", Release43, Change::None, {ChecksumVerdict::Verified, SignatureVerdict::Signed, Release43}},
        Row{"tampered_list", Release43, Change::List, {ChecksumVerdict::Mismatch, SignatureVerdict::Bad, Release43}},
        Row{"tampered_image",
            Release43,
            Change::Image,
            {ChecksumVerdict::Mismatch, SignatureVerdict::Signed, Release43}},
        Row{"another_releases_key",
            Release42,
            Change::None,
            {ChecksumVerdict::Verified, SignatureVerdict::OtherRelease, Release42}},
        Row{"another_vendors_key",
            OtherVendor,
            Change::None,
            {ChecksumVerdict::Verified, SignatureVerdict::OtherVendor, OtherVendor}},
        Row{"expired_key",
            Expired,
            Change::None,
            {ChecksumVerdict::Verified, SignatureVerdict::KeyNotValid, Expired, true}},
        Row{"unknown_key", Stranger, Change::None, {ChecksumVerdict::Verified, SignatureVerdict::UnknownKey, nullptr}}),
    Label);

// Manjaro's and Raspberry Pi's layout: NAME.sha256 beside the image, and
// NAME.sig over the image itself.
class DetachedOverImageTest : public ::testing::TestWithParam<Row> {};

TEST_P(DetachedOverImageTest, ConcludesWhatTheSignatureSays) {
  const auto& row = GetParam();
  const std::string name = "manjaro-kde-25.0.1-250508-linux612.iso";
  const std::string folder = "/kde/25.0.1/";
  const auto signature = row.signer()->SignDetached(Image(), false);
  // A tampered image comes with a checksum file made for it, as whoever
  // swapped the image would publish; a tampered list names other bytes.
  const auto served = row.change == Change::Image ? Tampered(Image()) : Image();
  auto sums = DigestHex(HashAlgorithm::Sha256, served) + "  " + name + "\n";
  if (row.change == Change::List) sums = WithOneDigitChanged(sums, name);
  const auto outcome =
      Check({{folder + name + ".sha256", sums}, {folder + name + ".sig", signature}}, folder, name, served, served);
  ExpectOutcome(outcome, row.expected);
  EXPECT_TRUE(outcome.check.signature.over_image);
  EXPECT_EQ(outcome.check.signature.source.substr(outcome.check.signature.source.rfind('/') + 1), name + ".sig");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetachedOverImageTest,
    ::testing::Values(
        Row{"good", Vendor, Change::None, {ChecksumVerdict::Verified, SignatureVerdict::Signed, Vendor}},
        Row{"tampered_image", Vendor, Change::Image, {ChecksumVerdict::Verified, SignatureVerdict::Bad, Vendor}},
        Row{"tampered_list", Vendor, Change::List, {ChecksumVerdict::Mismatch, SignatureVerdict::Signed, Vendor}},
        Row{"another_vendors_key",
            OtherVendor,
            Change::None,
            {ChecksumVerdict::Verified, SignatureVerdict::OtherVendor, OtherVendor}},
        Row{"expired_key",
            Expired,
            Change::None,
            {ChecksumVerdict::Verified, SignatureVerdict::KeyNotValid, Expired, true}},
        Row{"unknown_key", Stranger, Change::None, {ChecksumVerdict::Verified, SignatureVerdict::UnknownKey, nullptr}}),
    Label);

TEST(SignatureLayout, TheReleaseIsReadFromTheVendorsFileNames) {
  const struct {
    const char* name;
    const char* vendor;
    const char* release;
  } cases[] = {
      {"Fedora-Everything-43-1.6-x86_64-CHECKSUM", "Fedora", "43"},
      {"Fedora-Workstation-Live-x86_64-43-1.6.iso", "Fedora", "43"},
      {"Fedora-Workstation-Live-x86_64-43-1.6.iso.sig", "Fedora", "43"},
      {"Fedora-KDE-Desktop-42-20250411.n.0-x86_64-CHECKSUM", "Fedora", "42"},
      {"Fedora-Cloud-41-1.4-x86_64-CHECKSUM", "Fedora", "41"},
      // No compose after the number, or not the vendor's name: no release.
      {"Fedora-Everything-43-x86_64-CHECKSUM", "Fedora", ""},
      {"Fedora-CHECKSUM", "Fedora", ""},
      {"NotFedora-Everything-43-1.6-x86_64-CHECKSUM", "Fedora", ""},
      {"FedoraX-43-1.6-CHECKSUM", "Fedora", ""},
      {"ubuntu-26.04-desktop-amd64.iso", "Ubuntu", ""},
      {"Fedora-Everything-43-1.6-x86_64-CHECKSUM", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseInFileName(c.name, c.vendor), c.release) << c.name;
}

TEST(SignatureLayout, EachLayoutLooksBesideTheFileItSigns) {
  EXPECT_EQ(SignatureAddresses("https://h/a/SHA256SUMS#top", SignatureLayout::DetachedOverList),
            (std::vector<std::string>{"https://h/a/SHA256SUMS.gpg", "https://h/a/SHA256SUMS.sign",
                                      "https://h/a/SHA256SUMS.asc", "https://h/a/SHA256SUMS.sig"}));
  EXPECT_EQ(SignatureAddresses("https://h/a/x.iso?mirror=1", SignatureLayout::DetachedOverImage),
            (std::vector<std::string>{"https://h/a/x.iso.sig", "https://h/a/x.iso.asc"}));
  EXPECT_TRUE(SignatureAddresses("https://h/a/", SignatureLayout::DetachedOverImage).empty());
  EXPECT_TRUE(SignatureAddresses("https://h/a/x.iso", SignatureLayout::ClearSignedList).empty());
}

}  // namespace
}  // namespace korvela::verify
