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
