// Version texts: what converts to a number, and how two versions compare.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "update/version_text.h"

namespace korvela::update {
namespace {

struct Conversion {
  std::string text;
  std::optional<double> number;
};
void PrintTo(const Conversion& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class VersionNumberTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(VersionNumberTest, ConvertsOnlyPlainDecimals) {
  const auto& c = GetParam();
  const auto number = VersionNumber(c.text);
  ASSERT_EQ(number.has_value(), c.number.has_value()) << "text: \"" << c.text << "\"";
  if (number) {
    EXPECT_DOUBLE_EQ(*number, *c.number) << "text: \"" << c.text << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, VersionNumberTest,
                         ::testing::Values(Conversion{"1.8", 1.8}, Conversion{"1.7", 1.7}, Conversion{"1.70", 1.7},
                                           Conversion{"1.10", 1.1}, Conversion{"2", 2.0}, Conversion{"0", 0.0},
                                           Conversion{"-1.5", -1.5}, Conversion{"+1.5", 1.5}, Conversion{"1e1", 10.0},
                                           Conversion{"15E-1", 1.5}, Conversion{"1.5e+1", 15.0},
                                           // Characters 0 to 32 go at both ends, and only there.
                                           Conversion{" \t1.8\t ", 1.8}, Conversion{"\r\n1.8\r\n", 1.8},
                                           Conversion{std::string("\0\x1f 2", 4), 2.0},
                                           Conversion{"1 .8", std::nullopt}, Conversion{"1.\t8", std::nullopt},
                                           // A comma is never the decimal point.
                                           Conversion{"1,8", std::nullopt}, Conversion{"1,800", std::nullopt},
                                           // Not plain decimal numbers.
                                           Conversion{"", std::nullopt}, Conversion{" \t ", std::nullopt},
                                           Conversion{"default value", std::nullopt}, Conversion{"nan", std::nullopt},
                                           Conversion{"NaN", std::nullopt}, Conversion{"inf", std::nullopt},
                                           Conversion{"-infinity", std::nullopt}, Conversion{"0x1A", std::nullopt},
                                           Conversion{"0x1p3", std::nullopt}, Conversion{"1.8beta", std::nullopt},
                                           Conversion{"v1.8", std::nullopt}, Conversion{"1.2.3", std::nullopt},
                                           Conversion{".5", std::nullopt}, Conversion{"5.", std::nullopt},
                                           Conversion{"1e", std::nullopt}, Conversion{"1e+", std::nullopt},
                                           Conversion{"+-1", std::nullopt}, Conversion{"--1", std::nullopt},
                                           Conversion{"+", std::nullopt},
                                           Conversion{"\xc2\xa0"
                                                      "1.8",
                                                      std::nullopt},
                                           // Too large for a double.
                                           Conversion{"1e999", std::nullopt}));

struct Comparison {
  std::string published;
  bool newer;
};
void PrintTo(const Comparison& c, std::ostream* os) { *os << ::testing::PrintToString(c.published); }

class IsNewerVersionTest : public ::testing::TestWithParam<Comparison> {};

TEST_P(IsNewerVersionTest, ComparesAsNumbersWithTheCurrentVersion) {
  EXPECT_EQ(IsNewerVersion(GetParam().published, "1.7"), GetParam().newer) << GetParam().published;
}

INSTANTIATE_TEST_SUITE_P(Published, IsNewerVersionTest,
                         ::testing::Values(Comparison{"1.8", true}, Comparison{"2", true}, Comparison{"1.71", true},
                                           Comparison{" 1.8\t", true}, Comparison{"1.7", false},
                                           Comparison{"1.70", false}, Comparison{"1.10", false},
                                           Comparison{"1.6", false}, Comparison{"1,8", false},
                                           Comparison{"default value", false}, Comparison{"", false},
                                           Comparison{"nan", false}, Comparison{"inf", false}));

TEST(IsNewerVersion, AnUnconvertibleCurrentVersionNeverPrompts) {
  EXPECT_FALSE(IsNewerVersion("9", "1,7"));
  EXPECT_FALSE(IsNewerVersion("9", ""));
}

// GTK sets the user's locale; in one whose decimal point is a comma, "1.8"
// must still read as 1.8 and "1,8" still not convert.
TEST(VersionNumber, IgnoresTheLocalesDecimalSeparator) {
  test::TempDir locales;
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (locales.path() / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef could not build a German locale";
  setenv("LOCPATH", locales.str().c_str(), 1);
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  if (!switched) GTEST_SKIP() << "the German locale could not be selected";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  const auto number = VersionNumber("1.8");
  const auto comma = VersionNumber("1,8");
  const bool newer = IsNewerVersion("1.8", "1.7");
  std::setlocale(LC_NUMERIC, before.c_str());

  ASSERT_TRUE(number.has_value());
  EXPECT_DOUBLE_EQ(*number, 1.8);
  EXPECT_FALSE(comma.has_value());
  EXPECT_TRUE(newer);
}

}  // namespace
}  // namespace korvela::update
