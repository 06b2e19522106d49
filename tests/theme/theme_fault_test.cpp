// The preference file in states nobody wrote it in: start-up still gives the
// light look without crashing, and writing a new value either works or says
// why it could not.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "theme/theme_preference.h"

namespace korvela::theme {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::RandomBytes;

// A desktop that prefers dark, so a light result really is the program's
// own decision.
class DarkDesktop final : public DarkStyle {
 public:
  SystemAppearance System() override { return {true, false}; }
  bool Apply(ColorScheme scheme) override {
    applied = scheme;
    return scheme == ColorScheme::ForceDark;
  }
  std::optional<ColorScheme> applied;
};

void ExpectLightStart(const test::TempDir& dir) {
  DarkDesktop style;
  const ThemeState state = LoadThemePreference(dir.str(), style);
  EXPECT_FALSE(state.DarkStyleActive);
  EXPECT_EQ(style.applied, ColorScheme::ForceLight);
}

struct ContentCase {
  const char* name;
  std::string content;
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class OddContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(OddContentTest, StartsLightAndAWriteStillWorks) {
  test::TempDir dir;
  const fs::path file = dir.path() / kPreferenceFileName;
  test::WriteFile(file, GetParam().content);
  EXPECT_EQ(ReadDarkModeValue(file.string()), 0);
  ExpectLightStart(dir);

  const WriteOutcome outcome = WriteDarkModeValue(file.string(), 2);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(ReadDarkModeValue(file.string()), 2);
}

INSTANTIATE_TEST_SUITE_P(Contents, OddContentTest,
                         ::testing::Values(ContentCase{"BinaryGarbage", RandomBytes(4096, 5)},
                                           ContentCase{"TenMebibytes", RandomBytes(10 * 1024 * 1024, 5)},
                                           ContentCase{"NulInTheValue",
                                                       "[darkmodesetting]\ndarkmode=\0"
                                                       "2\n"s}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ThemeFileFaults, AnUnreadableFileStartsLightAndIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file whatever its permissions";
  test::TempDir dir;
  const fs::path file = dir.path() / kPreferenceFileName;
  test::WriteFile(file, "[darkmodesetting]\ndarkmode=2\n");
  ::chmod(file.c_str(), 0);
  EXPECT_EQ(ReadDarkModeValue(file.string()), 0);
  ExpectLightStart(dir);

  const WriteOutcome outcome = WriteDarkModeValue(file.string(), 3);
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.error.empty());
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(test::ReadFile(file), "[darkmodesetting]\ndarkmode=2\n") << "the user's file is left as it was";
}

TEST(ThemeFileFaults, AFolderInPlaceOfTheFileStartsLight) {
  test::TempDir dir;
  fs::create_directory(dir.path() / kPreferenceFileName);
  ExpectLightStart(dir);
}

}  // namespace
}  // namespace korvela::theme
