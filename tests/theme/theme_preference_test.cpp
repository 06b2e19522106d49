// The preference file and the start-up mapping from its value to the look,
// on real files in temporary folders.

#include "theme/theme_preference.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "support/temp_dir.h"

namespace korvela::theme {
namespace {

namespace fs = std::filesystem;

constexpr bool kLight = false;
constexpr bool kDark = true;

const SystemAppearance kSystemLight{false, false};
const SystemAppearance kSystemDark{true, false};
// High contrast on a desktop that otherwise prefers dark: the strongest case.
const SystemAppearance kHighContrast{true, true};

struct DecisionRow {
  const char* label;
  int value;
  int theme_mode;
  bool applied;
  bool look_system_light;
  bool look_system_dark;
};

// Test names carry the label; the row prints as its label too.
void PrintTo(const DecisionRow& row, std::ostream* out) { *out << row.label; }

class DecideThemeTest : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(DecideThemeTest, ValueGivesModeStyleAndLook) {
  const auto& row = GetParam();
  const struct {
    const char* name;
    SystemAppearance system;
    bool dark;
  } systems[] = {{"system light", kSystemLight, row.look_system_light},
                 {"system dark", kSystemDark, row.look_system_dark},
                 {"high contrast", kHighContrast, kLight}};
  for (const auto& s : systems) {
    SCOPED_TRACE(s.name);
    const ThemeDecision decision = DecideTheme(row.value, s.system);
    EXPECT_EQ(decision.ThemeMode, row.theme_mode);
    EXPECT_EQ(decision.dark_style_applied, row.applied);
    EXPECT_EQ(decision.DarkLook(), s.dark);
    // The light look is always forced, never left to the desktop, which may
    // prefer dark.
    EXPECT_EQ(decision.scheme, s.dark ? ColorScheme::ForceDark : ColorScheme::ForceLight);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, DecideThemeTest,
                         ::testing::Values(DecisionRow{"Zero", 0, 0, false, kLight, kLight},
                                           DecisionRow{"MinusOne", -1, 3, false, kLight, kLight},
                                           DecisionRow{"MostNegative", INT_MIN, 3, false, kLight, kLight},
                                           DecisionRow{"FollowSystem", 1, 1, true, kLight, kDark},
                                           DecisionRow{"AlwaysDark", 2, 2, true, kDark, kDark},
                                           DecisionRow{"AlwaysLight", 3, 3, true, kLight, kLight},
                                           DecisionRow{"Four", 4, 3, true, kLight, kLight},
                                           DecisionRow{"Seven", 7, 3, true, kLight, kLight},
                                           DecisionRow{"Largest", INT_MAX, 3, true, kLight, kLight}),
                         [](const ::testing::TestParamInfo<DecisionRow>& param_info) {
                           return param_info.param.label;
                         });

TEST(PreferenceFilePath, IsTheFileBesideTheExecutable) {
  EXPECT_EQ(PreferenceFilePath("/opt/korvela"), "/opt/korvela/darkmode.ini");
  EXPECT_EQ(PreferenceFilePath("/opt/korvela/"), "/opt/korvela/darkmode.ini");
  EXPECT_EQ(PreferenceFilePath("/"), "/darkmode.ini");
  EXPECT_EQ(PreferenceFilePath("/home/ana/Mis Programas"), "/home/ana/Mis Programas/darkmode.ini");
}

struct FileRow {
  const char* label;
  std::optional<std::string> content;  // none: no file at all
  int value;
};

// Test names carry the label; the row prints as its label too.
void PrintTo(const FileRow& row, std::ostream* out) { *out << row.label; }

class ReadDarkModeValueTest : public ::testing::TestWithParam<FileRow> {};

TEST_P(ReadDarkModeValueTest, ReadsTheValueOrZero) {
  test::TempDir dir;
  const auto path = dir.path() / "darkmode.ini";
  if (GetParam().content) test::WriteFile(path, *GetParam().content);
  EXPECT_EQ(ReadDarkModeValue(path.string()), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadDarkModeValueTest,
    ::testing::Values(FileRow{"NoFile", std::nullopt, 0}, FileRow{"EmptyFile", "", 0},
                      FileRow{"Dark", "[darkmodesetting]\ndarkmode=2\n", 2},
                      FileRow{"NamesIgnoreCase", "[DarkModeSetting]\nDARKMODE=1\n", 1},
                      FileRow{"WindowsLineEndsAndSpaces", "[darkmodesetting]\r\ndarkmode = 7 \r\n", 7},
                      FileRow{"ByteOrderMark", "\xEF\xBB\xBF[darkmodesetting]\r\ndarkmode=2\r\n", 2},
                      FileRow{"AmongOtherSections",
                              "; notes\n[window]\ndarkmode=1\n[darkmodesetting]\nother=x\ndarkmode=3\n[z]\n", 3},
                      FileRow{"Negative", "[darkmodesetting]\ndarkmode=-1\n", -1},
                      FileRow{"PlusSign", "[darkmodesetting]\ndarkmode=+2\n", 2},
                      FileRow{"MissingSection", "[other]\ndarkmode=2\n", 0},
                      FileRow{"KeyOutsideAnySection", "darkmode=2\n", 0},
                      FileRow{"MissingKey", "[darkmodesetting]\nmode=2\n", 0},
                      FileRow{"EmptyValue", "[darkmodesetting]\ndarkmode=\n", 0},
                      FileRow{"Word", "[darkmodesetting]\ndarkmode=dark\n", 0},
                      FileRow{"Fraction", "[darkmodesetting]\ndarkmode=2.5\n", 0},
                      FileRow{"TrailingText", "[darkmodesetting]\ndarkmode=2 theme\n", 0},
                      FileRow{"DoubleSign", "[darkmodesetting]\ndarkmode=+-2\n", 0},
                      FileRow{"BeyondInteger", "[darkmodesetting]\ndarkmode=99999999999\n", 0}),
    [](const ::testing::TestParamInfo<FileRow>& param_info) { return param_info.param.label; });

TEST(ReadDarkModeValue, FolderInPlaceOfTheFileReadsZero) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "darkmode.ini");
  EXPECT_EQ(ReadDarkModeValue((dir.path() / "darkmode.ini").string()), 0);
}

// The platform's style as the tests set it: the desktop's answer, and a
// platform that may lack a dark style.
class FakeDarkStyle final : public DarkStyle {
 public:
  explicit FakeDarkStyle(SystemAppearance system, bool has_dark_style = true)
      : system_(system), has_dark_style_(has_dark_style) {}
  SystemAppearance System() override { return system_; }
  bool Apply(ColorScheme scheme) override {
    applied.push_back(scheme);
    return has_dark_style_ && scheme == ColorScheme::ForceDark;
  }
  std::vector<ColorScheme> applied;

 private:
  SystemAppearance system_;
  bool has_dark_style_;
};

TEST(LoadThemePreference, NoFileOnADarkDesktopForcesLightAndCreatesNothing) {
  test::TempDir dir;
  FakeDarkStyle style(kSystemDark);
  const ThemeState state = LoadThemePreference(dir.str(), style);
  EXPECT_EQ(state.ThemeMode, 0);
  EXPECT_FALSE(state.DarkStyleActive);
  EXPECT_EQ(style.applied, std::vector<ColorScheme>{ColorScheme::ForceLight});
  EXPECT_TRUE(fs::is_empty(dir.path())) << "start-up never creates the preference file";
}

TEST(LoadThemePreference, ReadsTheFileBesideTheExecutableAndReportsTheDarkLook) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "darkmode.ini", "[darkmodesetting]\ndarkmode=1\n");
  FakeDarkStyle style(kSystemDark);
  const ThemeState state = LoadThemePreference(dir.str(), style);
  EXPECT_EQ(state.ThemeMode, 1);
  EXPECT_TRUE(state.DarkStyleActive);
  EXPECT_EQ(style.applied, std::vector<ColorScheme>{ColorScheme::ForceDark});
}

TEST(LoadThemePreference, PlatformWithoutADarkStyleLeavesTheFlagFalse) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "darkmode.ini", "[darkmodesetting]\ndarkmode=2\n");
  FakeDarkStyle style(kSystemLight, /*has_dark_style=*/false);
  const ThemeState state = LoadThemePreference(dir.str(), style);
  EXPECT_EQ(state.ThemeMode, 2);
  EXPECT_FALSE(state.DarkStyleActive) << "the flag is what the style reports, not what was asked for";
}

// True when every one of `lines` occurs in `text`, in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const auto& line : lines) {
    const auto at = text.find(line, from);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << line << "\" missing or out of order in:\n" << text;
    from = at + line.size();
  }
  return ::testing::AssertionSuccess();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// True when the current user can still write into a folder made read-only,
// as root can.
bool WritableDespiteMode(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

class WriteDarkModeValueTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path path = dir.path() / "darkmode.ini";
};

TEST_F(WriteDarkModeValueTest, CreatesTheFileWithOneSectionAndOneKey) {
  const WriteOutcome outcome = WriteDarkModeValue(path.string(), 2);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(test::ReadFile(path), "[darkmodesetting]\ndarkmode=2\n");
  EXPECT_EQ(ReadDarkModeValue(path.string()), 2);
}

TEST_F(WriteDarkModeValueTest, KeepsOtherSectionsKeysAndComments) {
  test::WriteFile(
      path, "; written by hand\n[window]\nwidth=800\n\n[darkmodesetting]\nextra=yes\ndarkmode=2\n\n[last]\nk=v\n");
  ASSERT_TRUE(WriteDarkModeValue(path.string(), 0).ok);
  const std::string text = test::ReadFile(path);
  EXPECT_TRUE(InOrder(text, {"; written by hand", "[window]", "width=800", "[darkmodesetting]", "extra=yes",
                             "darkmode=0", "[last]", "k=v"}));
  EXPECT_EQ(Count(text, "darkmode="), 1u);
  EXPECT_EQ(ReadDarkModeValue(path.string()), 0);
}

TEST_F(WriteDarkModeValueTest, ReplacesAValueWhoseNamesDifferInCase) {
  test::WriteFile(path, "[DarkModeSetting]\nDarkMode = 7\n");
  ASSERT_TRUE(WriteDarkModeValue(path.string(), 2).ok);
  const std::string text = test::ReadFile(path);
  EXPECT_EQ(Count(text, "["), 1u) << text;
  EXPECT_EQ(text.find('7'), std::string::npos) << text;
  EXPECT_EQ(ReadDarkModeValue(path.string()), 2);
}

TEST_F(WriteDarkModeValueTest, LeavesNoTemporaryFileAndKeepsTheFileMode) {
  test::WriteFile(path, "[darkmodesetting]\ndarkmode=2\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(WriteDarkModeValue(path.string(), 0).ok);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"darkmode.ini"});
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(WriteDarkModeValueTest, NewFileGetsTheOrdinaryMode) {
  const mode_t previous = ::umask(022);
  const WriteOutcome outcome = WriteDarkModeValue(path.string(), 2);
  ::umask(previous);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A folder that cannot hold files for anyone, root included: its path runs
// through a regular file.
TEST_F(WriteDarkModeValueTest, FolderThatCannotExistIsAFailureWithTheReason) {
  test::WriteFile(dir.path() / "program", "not a folder");
  const auto inside = dir.path() / "program" / "darkmode.ini";
  const WriteOutcome outcome = WriteDarkModeValue(inside.string(), 2);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find((dir.path() / "program").string()), std::string::npos) << outcome.error;
  EXPECT_NE(outcome.error.find("Not a directory"), std::string::npos) << outcome.error;
  EXPECT_EQ(test::ReadFile(dir.path() / "program"), "not a folder");
}

TEST_F(WriteDarkModeValueTest, FolderInPlaceOfTheFileIsAFailure) {
  fs::create_directory(path);
  fs::path marker = path / "keep";
  test::WriteFile(marker, "x");
  EXPECT_FALSE(WriteDarkModeValue(path.string(), 2).ok);
  EXPECT_EQ(test::ReadFile(marker), "x");
}

TEST_F(WriteDarkModeValueTest, ReadOnlyFolderIsAFailure) {
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const bool writable = WritableDespiteMode(dir.path());
  const WriteOutcome outcome = writable ? WriteOutcome{} : WriteDarkModeValue(path.string(), 2);
  fs::permissions(dir.path(), fs::perms::owner_all);
  if (writable) GTEST_SKIP() << "this user writes into read-only folders (root)";
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.error.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(WriteDarkModeValueTest, ReadOnlyFileIsLeftAlone) {
  test::WriteFile(path, "[darkmodesetting]\ndarkmode=2\n");
  fs::permissions(path, fs::perms::owner_read);
  if (WritableDespiteMode(path)) GTEST_SKIP() << "this user writes into read-only files (root)";
  EXPECT_FALSE(WriteDarkModeValue(path.string(), 0).ok);
  EXPECT_EQ(test::ReadFile(path), "[darkmodesetting]\ndarkmode=2\n");
}

}  // namespace
}  // namespace korvela::theme
