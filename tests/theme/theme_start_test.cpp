// The start-up theme step with the real libadwaita, in a process of its own
// for each case: the desktop's preference and high-contrast setting come from
// a GSettings key file of the test's own, as they would from the desktop.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "support/temp_dir.h"

namespace korvela::theme {
namespace {

namespace fs = std::filesystem;

enum class Desktop { Light, Dark, HighContrast };

struct StartRow {
  const char* label;
  std::optional<std::string> value;  // none: no preference file
  Desktop desktop;
  int theme_mode;
  bool dark;
};

// Test names carry the label; the row prints as its label too.
void PrintTo(const StartRow& row, std::ostream* out) { *out << row.label; }

std::string KeyFile(Desktop desktop) {
  std::string text = "[org/gnome/desktop/interface]\ncolor-scheme=";
  text += desktop == Desktop::Light ? "'default'\n" : "'prefer-dark'\n";
  text += "\n[org/gnome/desktop/a11y/interface]\nhigh-contrast=";
  text += desktop == Desktop::HighContrast ? "true\n" : "false\n";
  return text;
}

std::string RunProbe(const fs::path& root, const fs::path& folder) {
  const std::string command =
      "env -u ADW_DEBUG_COLOR_SCHEME -u ADW_DEBUG_HIGH_CONTRAST -u GTK_THEME "
      "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" +
      (root / "config").string() + "' '" KORVELA_THEME_START_PROBE "' '" + folder.string() + "' 2>/dev/null";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  if (status != 0) output += "exit status " + std::to_string(status);
  return output;
}

class StartLookTest : public ::testing::TestWithParam<StartRow> {};

TEST_P(StartLookTest, FileAndDesktopGiveTheLook) {
  const auto& row = GetParam();
  test::TempDir root;
  fs::create_directories(root.path() / "config/glib-2.0/settings");
  test::WriteFile(root.path() / "config/glib-2.0/settings/keyfile", KeyFile(row.desktop));
  const fs::path folder = root.path() / "app";
  fs::create_directory(folder);
  if (row.value) test::WriteFile(folder / "darkmode.ini", "[darkmodesetting]\ndarkmode=" + *row.value + "\n");

  const std::string system = std::string("system_dark=") + (row.desktop == Desktop::Light ? "0" : "1") +
                             " high_contrast=" + (row.desktop == Desktop::HighContrast ? "1" : "0");
  const std::string look = " ThemeMode=" + std::to_string(row.theme_mode) +
                           " DarkStyleActive=" + (row.dark ? "1" : "0") + " dark=" + (row.dark ? "1" : "0") + "\n";
  EXPECT_EQ(RunProbe(root.path(), folder), system + look);
  if (!row.value) {
    EXPECT_FALSE(fs::exists(folder / "darkmode.ini")) << "start-up never creates the file";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartLookTest,
                         ::testing::Values(StartRow{"NoFileLightDesktop", std::nullopt, Desktop::Light, 0, false},
                                           // The desktop's preference must not reach a run the file keeps light.
                                           StartRow{"NoFileDarkDesktop", std::nullopt, Desktop::Dark, 0, false},
                                           StartRow{"ZeroDarkDesktop", "0", Desktop::Dark, 0, false},
                                           StartRow{"NotANumberDarkDesktop", "dark", Desktop::Dark, 0, false},
                                           StartRow{"MinusOneDarkDesktop", "-1", Desktop::Dark, 3, false},
                                           StartRow{"FollowLightDesktop", "1", Desktop::Light, 1, false},
                                           StartRow{"FollowDarkDesktop", "1", Desktop::Dark, 1, true},
                                           StartRow{"FollowWithHighContrast", "1", Desktop::HighContrast, 1, false},
                                           StartRow{"DarkLightDesktop", "2", Desktop::Light, 2, true},
                                           StartRow{"DarkWithHighContrast", "2", Desktop::HighContrast, 2, false},
                                           StartRow{"LightDarkDesktop", "3", Desktop::Dark, 3, false},
                                           StartRow{"SevenDarkDesktop", "7", Desktop::Dark, 3, false}),
                         [](const ::testing::TestParamInfo<StartRow>& param_info) { return param_info.param.label; });

}  // namespace
}  // namespace korvela::theme
