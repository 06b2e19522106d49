// The checksum lines of a finished download in the downloads dialog: the
// verdict as it is worded and coloured, the copy button and the box that
// compares a pasted checksum.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "ui/downloads_dialog.h"

namespace korvela::ui {
namespace {

using namespace std::chrono_literals;
using downloads::ChecksumCheck;
using downloads::ChecksumVerdict;
using downloads::DownloadItem;

const std::string kActual = "a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";
const std::string kPublished = "0b1c2d3e4f5061728394a5b6c7d8e9f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kSums = "https://vendor.example/pub/SHA256SUMS";

void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

std::shared_ptr<DownloadItem> Finished(const std::string& sha256, ChecksumCheck check) {
  auto item = std::make_shared<DownloadItem>(1, "https://vendor.example/pub/image.iso");
  item->AddReceived(10, DownloadItem::Clock::now());
  item->Complete("/tmp/image.iso");
  item->SetSha256(sha256);
  item->SetChecksum(std::move(check));
  return item;
}

// A check whose published value the vendor's own host served.
ChecksumCheck FromVendor(ChecksumCheck check) {
  check.published_on = "vendor.example";
  check.from_vendor = true;
  return check;
}

// One that another host served.
ChecksumCheck PublishedOn(std::string host, ChecksumCheck check) {
  check.published_on = std::move(host);
  check.from_vendor = false;
  return check;
}

ChecksumCheck Weak(ChecksumCheck check) {
  check.algorithm = "MD5";
  check.weak = true;
  return check;
}

struct VerdictCase {
  const char* label;
  std::string sha256;
  ChecksumCheck check;
  std::string verdict_text;
  bool red;
  std::string source_text;  // empty: hidden
  bool shows_values;
  bool green = false;
};
void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.label; }

class ChecksumVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ChecksumVerdictTest, WordsAndColoursTheVerdict) {
  const auto& c = GetParam();
  ChecksumPanel panel(Finished(c.sha256, c.check));
  EXPECT_TRUE(panel.get_visible());
  EXPECT_EQ(std::string(panel.Sha256.get_text()), c.sha256);
  EXPECT_EQ(std::string(panel.Verdict.get_text()), c.verdict_text);
  EXPECT_EQ(panel.Verdict.has_css_class("checksum-mismatch"), c.red);
  EXPECT_EQ(panel.Verdict.has_css_class("checksum-verified"), c.green);
  EXPECT_EQ(panel.Source.get_visible(), !c.source_text.empty());
  if (!c.source_text.empty()) {
    EXPECT_EQ(std::string(panel.Source.get_text()), c.source_text);
  }
  EXPECT_EQ(panel.Expected.get_visible(), c.shows_values);
  EXPECT_EQ(panel.Actual.get_visible(), c.shows_values);
  if (c.shows_values) {
    EXPECT_EQ(std::string(panel.Expected.get_text()), "Expected: " + kPublished);
    EXPECT_EQ(std::string(panel.Actual.get_text()), "Actual:   " + kActual);
    EXPECT_TRUE(panel.Expected.has_css_class("checksum-mismatch"));
    EXPECT_TRUE(panel.Actual.has_css_class("checksum-mismatch"));
  }
  // Copying and comparing need the file's own digest.
  EXPECT_EQ(panel.CopyButton.get_sensitive(), !c.sha256.empty());
  EXPECT_EQ(panel.CompareButton.get_sensitive(), !c.sha256.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, ChecksumVerdictTest,
    ::testing::Values(VerdictCase{"verified", kActual, FromVendor({ChecksumVerdict::Verified, kSums, kActual, ""}),
                                  "SHA-256 verified", false, kSums, false, true},
                      // Anyone can publish a checksum beside a file of their own.
                      VerdictCase{"matches_a_checksum_from_another_host", kActual,
                                  PublishedOn("mirror.example", {ChecksumVerdict::Verified,
                                                                 "https://mirror.example/SHA256SUMS", kActual, ""}),
                                  "SHA-256 matches the checksum published on mirror.example", false,
                                  "https://mirror.example/SHA256SUMS", false},
                      VerdictCase{"weak_match_from_the_vendor", kActual,
                                  Weak(FromVendor({ChecksumVerdict::Verified, kSums, kActual, ""})),
                                  "MD5 matches (a weak check: it finds damage, not tampering)", false, kSums, false},
                      VerdictCase{"weak_match_from_another_host", kActual,
                                  Weak(PublishedOn("mirror.example", {ChecksumVerdict::Verified, kSums, kActual, ""})),
                                  "MD5 matches the checksum published on mirror.example (a weak check: it finds "
                                  "damage, not tampering)",
                                  false, kSums, false},
                      VerdictCase{"mismatch", kActual, FromVendor({ChecksumVerdict::Mismatch, kSums, kPublished, ""}),
                                  "SHA-256 mismatch", true, kSums, true},
                      VerdictCase{"not_found",
                                  kActual,
                                  {ChecksumVerdict::NotFound, "", "", ""},
                                  "No published checksum found",
                                  false,
                                  "",
                                  false},
                      VerdictCase{"still_checking", kActual, {}, "Checking SHA-256…", false, "", false},
                      VerdictCase{"still_hashing", "", {}, "Checking SHA-256…", false, "", false},
                      VerdictCase{"unreadable_file",
                                  "",
                                  {ChecksumVerdict::Unavailable, "", "", "Permission denied"},
                                  "SHA-256 could not be computed: Permission denied",
                                  true,
                                  "",
                                  false}),
    [](const ::testing::TestParamInfo<VerdictCase>& param_info) { return std::string(param_info.param.label); });

// The signature line names the key in the same form for every vendor's
// key, and tells an expired key and another release's key apart.
struct SignatureCase {
  const char* label;
  downloads::SignatureVerdict verdict;
  const char* key_name;
  const char* fingerprint;
  bool expired;
  std::string text;
  bool green;
  bool red;
};

class SignatureLineTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureLineTest, NamesTheKey) {
  const auto& c = GetParam();
  auto check = FromVendor({ChecksumVerdict::Verified, kSums, kActual, ""});
  check.signature.verdict = c.verdict;
  check.signature.key_name = c.key_name;
  check.signature.fingerprint = c.fingerprint;
  check.signature.key_expired = c.expired;
  check.signature.source = kSums + ".gpg";
  ChecksumPanel panel(Finished(kActual, check));
  EXPECT_TRUE(panel.Signature.get_visible());
  EXPECT_EQ(std::string(panel.Signature.get_text()), c.text);
  EXPECT_EQ(panel.Signature.has_css_class("checksum-verified"), c.green);
  EXPECT_EQ(panel.Signature.has_css_class("checksum-mismatch"), c.red);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, SignatureLineTest,
    ::testing::Values(
        SignatureCase{"ubuntu", downloads::SignatureVerdict::Signed, "Ubuntu CD Image Automatic Signing Key (2012)",
                      "843938DF228D22F7B3742BC0D94AA3F0EFE21092", false,
                      "Signed by Ubuntu CD Image Automatic Signing Key (2012) (8439 38DF ... 1092)", true, false},
        SignatureCase{"fedora_of_another_release", downloads::SignatureVerdict::OtherRelease, "Fedora (42)",
                      "B0F4950458F69E1150C6C5EDC8AC4916105EF944", false,
                      "Signed by a key of another release: Fedora (42) (B0F4 9504 ... F944)", false, true},
        SignatureCase{"expired_opensuse_key", downloads::SignatureVerdict::KeyNotValid,
                      "openSUSE Project Signing Key (2008)", "22C07BA534178CD02EFE22AAB88B2FD43DBDC284", true,
                      "Signed by an expired key: openSUSE Project Signing Key (2008) (22C0 7BA5 ... C284)", false,
                      true},
        SignatureCase{"revoked_key", downloads::SignatureVerdict::KeyNotValid, "Revoked signing key",
                      "22C07BA534178CD02EFE22AAB88B2FD43DBDC284", false,
                      "Signed by a revoked or expired key: Revoked signing key (22C0 7BA5 ... C284)", false, true}),
    [](const ::testing::TestParamInfo<SignatureCase>& param_info) { return std::string(param_info.param.label); });

TEST(ChecksumPanel, IsHiddenUntilTheDownloadIsComplete) {
  auto item = std::make_shared<DownloadItem>(1, "https://vendor.example/pub/image.iso");
  ChecksumPanel panel(item);
  EXPECT_FALSE(panel.get_visible());
  item->Fail("gone");
  panel.Refresh();
  EXPECT_FALSE(panel.get_visible());
}

struct PasteCase {
  const char* label;
  std::string pasted;
  std::string result;
  bool red;
};
void PrintTo(const PasteCase& c, std::ostream* out) { *out << c.label; }

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class PasteCompareTest : public ::testing::TestWithParam<PasteCase> {};

TEST_P(PasteCompareTest, ComparesWhatTheUserPasted) {
  const auto& c = GetParam();
  // The verdict itself plays no part: a user may compare against any page.
  ChecksumPanel panel(Finished(kActual, {ChecksumVerdict::NotFound, "", "", ""}));
  panel.PasteEntry.set_text(c.pasted);
  EXPECT_FALSE(panel.CompareResult.get_visible());
  Click(panel.CompareButton);
  EXPECT_TRUE(panel.CompareResult.get_visible());
  EXPECT_EQ(std::string(panel.CompareResult.get_text()), c.result);
  EXPECT_EQ(panel.CompareResult.has_css_class("checksum-mismatch"), c.red);
  EXPECT_EQ(panel.CompareResult.has_css_class("checksum-verified"), c.result == kPastedMatchText);

  // An edit hides the answer; Enter in the box compares again.
  panel.PasteEntry.set_text(c.pasted + " ");
  EXPECT_FALSE(panel.CompareResult.get_visible());
  panel.CompareResult.set_text("");
  g_signal_emit_by_name(panel.PasteEntry.gobj(), "activate");
  EXPECT_TRUE(panel.CompareResult.get_visible());
  EXPECT_EQ(std::string(panel.CompareResult.get_text()), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Pastes, PasteCompareTest,
    ::testing::Values(PasteCase{"same_value", kActual, kPastedMatchText, false},
                      PasteCase{"upper_case_with_spaces", "  " + Upper(kActual) + " \n", kPastedMatchText, false},
                      PasteCase{"copied_with_its_label", "SHA256: " + kActual, kPastedMatchText, false},
                      PasteCase{"another_value", kPublished, kPastedMismatchText, true},
                      PasteCase{"not_a_checksum", "hello", kPastedInvalidText, false},
                      PasteCase{"empty", "", kPastedInvalidText, false}),
    [](const ::testing::TestParamInfo<PasteCase>& param_info) { return std::string(param_info.param.label); });

TEST(ChecksumPanel, TheCopyButtonPutsTheDigestOnTheClipboard) {
  Gtk::Window window;
  auto* panel = Gtk::make_managed<ChecksumPanel>(Finished(kActual, {ChecksumVerdict::Verified, kSums, kActual, ""}));
  window.set_child(*panel);
  window.present();
  window.get_clipboard()->set_text("something else");
  ASSERT_EQ(test::ReadClipboard(window), "something else");
  Click(panel->CopyButton);
  EXPECT_EQ(test::ReadClipboard(window), kActual);
  EXPECT_EQ(std::string(panel->CopyButton.get_label()), "Copied");
  EXPECT_TRUE(test::SpinUntil([&] { return panel->CopyButton.get_label() == "Copy"; }, 5s));
  window.hide();
}

TEST(ChecksumPanel, TheDialogRowFollowsTheVerdictAsItArrives) {
  Gtk::Window parent;
  downloads::DownloadList list;
  test::FakeDesktop desktop;
  DownloadsDialog dialog(parent, list, desktop);
  auto item = list.Add("https://vendor.example/pub/image.iso");
  item->SetTarget("/tmp/image.iso");
  auto* row = dialog.RowFor(item->Id());
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->Checksum.get_visible()) << "nothing to show while it runs";

  item->Complete("/tmp/image.iso");
  EXPECT_TRUE(row->Checksum.get_visible());
  EXPECT_EQ(std::string(row->Checksum.Verdict.get_text()), kChecksumPendingText);
  EXPECT_FALSE(row->Checksum.CopyButton.get_sensitive());

  item->SetSha256(kActual);
  EXPECT_EQ(std::string(row->Checksum.Sha256.get_text()), kActual);
  EXPECT_TRUE(row->Checksum.CopyButton.get_sensitive());

  item->SetChecksum({ChecksumVerdict::Mismatch, kSums, kPublished, ""});
  EXPECT_EQ(std::string(row->Checksum.Verdict.get_text()), kChecksumMismatchText);
  EXPECT_TRUE(row->Checksum.Verdict.has_css_class("checksum-mismatch"));
}

}  // namespace
}  // namespace korvela::ui
