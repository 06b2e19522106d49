// Suggested download names found by fuzzing (fuzz/download_name_fuzz.cpp):
// each once broke one of the rules a safe name keeps.

#include <gtest/gtest.h>

#include <string>

#include "downloads/download_naming.h"

namespace korvela::downloads {
namespace {

TEST(SafeDownloadNameFindings, C1ControlCharactersAreDropped) {
  // U+0097 alone, and between visible characters.
  EXPECT_EQ(SafeDownloadName("\xC2\x97"), "download");
  EXPECT_EQ(SafeDownloadName("a\xC2\x80"
                             "b\xC2\x9F.iso"),
            "ab.iso");
  // Characters just outside the C1 range stay.
  EXPECT_EQ(SafeDownloadName("\xC2\xA0x.iso"), "\xC2\xA0x.iso");
  EXPECT_EQ(SafeDownloadName("\xC3\x97.iso"), "\xC3\x97.iso");
}

// Characters that reorder or hide text would let a name read as another
// one: "invoice\u202Eosi.jar" shows as "invoiceraj.iso".
TEST(SafeDownloadNameFindings, FormatCharactersThatChangeHowANameReadsAreDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"invoice\u202Eosi.jar", "invoiceosi.jar"},
      {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff.iso", "abcdef.iso"},
      {"\u202Aa\u202Bb\u202Cc\u202Dd\u202E.iso", "abcd.iso"},
      {"\u2066x\u2067y\u2068z\u2069.iso", "xyz.iso"},
      {"\uFEFFdebian.iso", "debian.iso"},
      // Only format characters: nothing of a name is left.
      {"\u202E\u200B", "download"},
      // Their neighbours in the same blocks are ordinary text and stay.
      {"a\u200Ab\u2010c\u2070.iso", "a\u200Ab\u2010c\u2070.iso"},
      {"\uFEFE.iso", "\uFEFE.iso"},
      // A name cut in the middle of such a character keeps its bytes.
      {"x\xE2\x80", "x\xE2\x80"},
  };
  for (const auto& [suggested, safe] : cases) EXPECT_EQ(SafeDownloadName(suggested), safe) << suggested;
}

TEST(SafeDownloadNameFindings, ANameWithoutCharacterBoundariesIsNotCutToNothing) {
  // Bytes that are not UTF-8 give no boundary to back off to; the cut must
  // still leave the name, not only its extension (a hidden ".a").
  const std::string stray_bytes(300, '\x80');
  const std::string with_extension = SafeDownloadName(stray_bytes + ".a");
  EXPECT_LE(with_extension.size(), 200u);
  EXPECT_NE(with_extension.front(), '.');
  EXPECT_EQ(with_extension.substr(with_extension.size() - 2), ".a");

  const std::string without_extension = SafeDownloadName(stray_bytes);
  EXPECT_FALSE(without_extension.empty());
  EXPECT_LE(without_extension.size(), 200u);
}

}  // namespace
}  // namespace korvela::downloads
