// The theme switch's flow with the dialog, the window and the restart
// replaced by recorders, and the preference written to real files.

#include "theme/theme_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>

#include "support/temp_dir.h"
#include "support/fake_desktop.h"

namespace korvela::theme {
namespace {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;

class FakeQuestion final : public QuestionAsker {
 public:
  void Ask(const Question& question, std::function<void(int)> on_answer) override {
    asked.push_back(question);
    pending = std::move(on_answer);
  }
  void Answer(int result) {
    ASSERT_TRUE(pending) << "no question is open";
    auto answer = std::move(pending);
    pending = nullptr;
    answer(result);
  }
  std::vector<Question> asked;
  std::function<void(int)> pending;
};

class FakeView final : public ThemeSwitchView {
 public:
  explicit FakeView(Log& log) : log_(log) {}
  void SetSwitchCaption(const std::string& caption) override {
    log_.push_back("switch caption");
    switch_caption = caption;
  }
  void SetTitleCaption(const std::string& caption) override {
    log_.push_back("title caption");
    title_caption = caption;
  }
  void Repaint() override { log_.push_back("repaint"); }
  void Close() override { log_.push_back("close"); }
  std::string switch_caption = "unchanged";
  std::string title_caption = "unchanged";

 private:
  Log& log_;
};

class LoggingWriter final : public PreferenceWriter {
 public:
  LoggingWriter(Log& log, std::string path) : log_(log), file_(std::move(path)) {}
  WriteOutcome Write(int value) override {
    log_.push_back("write " + std::to_string(value));
    return file_.Write(value);
  }

 private:
  Log& log_;
  FilePreferenceWriter file_;
};

class FakeRestarter final : public Restarter {
 public:
  explicit FakeRestarter(Log& log) : log_(log) {}
  RestartOutcome Restart() override {
    log_.push_back("restart");
    return outcome;
  }
  RestartOutcome outcome = RestartOutcome::Success();

 private:
  Log& log_;
};

struct SwitchFixture {
  explicit SwitchFixture(ThemeState start, fs::path file) : state(start), path(std::move(file)) {}
  ThemeState state;
  fs::path path;
  Log log;
  FakeQuestion question;
  FakeView view{log};
  LoggingWriter writer{log, path.string()};
  FakeRestarter restarter{log};
  test::FakeDesktop desktop;
  ThemeSwitch theme_switch{state, view, question, writer, restarter, &desktop};
};

TEST(SwitchQuestion, OffersTheOtherLookWithCancelAsTheDefault) {
  const Question to_light = SwitchQuestion(true);
  EXPECT_EQ(to_light.title, "Information");
  EXPECT_EQ(to_light.message, "Desea Cambiar a \"light theme\"\rSe reiniciará la app");
  const std::vector<std::pair<int, std::string>> buttons{{6, "Cambiar tema"}, {2, "Cancelar"}};
  EXPECT_EQ(to_light.buttons, buttons);
  EXPECT_EQ(to_light.default_result, 2);

  const Question to_dark = SwitchQuestion(false);
  EXPECT_EQ(to_dark.message, "Desea Cambiar a \"dark theme\"\rSe reiniciará la app");
  EXPECT_EQ(to_dark.buttons, buttons);
  EXPECT_EQ(to_dark.default_result, 2);
}

struct ConfirmRow {
  const char* label;
  ThemeState start;
  std::optional<std::string> file;  // none: no preference file yet
  int written;
  int mode_after;
  std::string switch_caption;
  std::string title_caption;
  Log events;
};

// Test names carry the label; the row prints as its label too.
void PrintTo(const ConfirmRow& row, std::ostream* out) { *out << row.label; }

const std::string kOtherSections = "[window]\nwidth=800\n\n[darkmodesetting]\nnote=hand\ndarkmode=";

class ConfirmTest : public ::testing::TestWithParam<ConfirmRow> {};

TEST_P(ConfirmTest, StoresTheOtherLookUpdatesCaptionsRestartsThenCloses) {
  const auto& row = GetParam();
  test::TempDir dir;
  SwitchFixture f(row.start, dir.path() / "darkmode.ini");
  if (row.file) test::WriteFile(f.path, *row.file);

  f.theme_switch.Click();
  ASSERT_EQ(f.question.asked.size(), 1u);
  EXPECT_EQ(f.question.asked[0].message, SwitchQuestion(row.start.DarkStyleActive).message);
  EXPECT_TRUE(f.log.empty()) << "nothing happens before the answer";
  f.question.Answer(kAnswerChangeTheme);

  EXPECT_EQ(ReadDarkModeValue(f.path.string()), row.written);
  EXPECT_EQ(f.log, row.events);
  EXPECT_EQ(f.state.ThemeMode, row.mode_after);
  EXPECT_EQ(f.state.DarkStyleActive, row.start.DarkStyleActive) << "the look changes only with the restart";
  EXPECT_EQ(f.view.switch_caption, row.switch_caption);
  EXPECT_EQ(f.view.title_caption, row.title_caption);
  EXPECT_TRUE(f.desktop.messages.empty());
  if (row.file && row.file->find("[window]") != std::string::npos) {
    const std::string text = test::ReadFile(f.path);
    for (const char* kept : {"[window]", "width=800", "note=hand"})
      EXPECT_NE(text.find(kept), std::string::npos) << text;
  }
}

const Log kToDarkEvents{"write 2", "switch caption", "title caption", "restart", "close"};
const Log kToLightEvents{"write 0", "repaint", "switch caption", "title caption", "restart", "close"};
const char* kToDarkTitle = "You still need to do a restart for to go to dark mode";
const char* kToLightTitle = "You still need to do a restart for to go to light mode";

INSTANTIATE_TEST_SUITE_P(
    Looks, ConfirmTest,
    ::testing::Values(
        ConfirmRow{
            "FirstStartCreatesTheFile", {0, false}, std::nullopt, 2, 0, "light theme", kToDarkTitle, kToDarkEvents},
        ConfirmRow{
            "DarkWritesZero", {2, true}, kOtherSections + "2\n", 0, 3, "dark theme", kToLightTitle, kToLightEvents},
        ConfirmRow{"FollowingADarkDesktopWritesZero",
                   {1, true},
                   kOtherSections + "1\n",
                   0,
                   3,
                   "dark theme",
                   kToLightTitle,
                   kToLightEvents},
        ConfirmRow{"FollowingALightDesktopWritesTwo",
                   {1, false},
                   kOtherSections + "1\n",
                   2,
                   1,
                   "light theme",
                   kToDarkTitle,
                   kToDarkEvents},
        // High contrast kept the look light although the file asks for dark.
        ConfirmRow{"HighContrastWritesTwoAgain",
                   {2, false},
                   kOtherSections + "2\n",
                   2,
                   2,
                   "light theme",
                   kToDarkTitle,
                   kToDarkEvents},
        ConfirmRow{"ManualSevenWritesTwo",
                   {3, false},
                   kOtherSections + "7\n",
                   2,
                   3,
                   "light theme",
                   kToDarkTitle,
                   kToDarkEvents}),
    [](const ::testing::TestParamInfo<ConfirmRow>& param_info) { return param_info.param.label; });

struct DeclineRow {
  const char* label;
  bool dark;
  int result;
};

// Test names carry the label; the row prints as its label too.
void PrintTo(const DeclineRow& row, std::ostream* out) { *out << row.label; }

class DeclineTest : public ::testing::TestWithParam<DeclineRow> {};

TEST_P(DeclineTest, LeavesFileCaptionsAndInstanceAlone) {
  const auto& row = GetParam();
  test::TempDir dir;
  SwitchFixture f(ThemeState{row.dark ? 2 : 0, row.dark}, dir.path() / "darkmode.ini");
  const std::string before = "[darkmodesetting]\r\ndarkmode = " + std::string(row.dark ? "2" : "0") + "\r\n";
  test::WriteFile(f.path, before);
  const auto written_at = fs::last_write_time(f.path);

  f.theme_switch.Click();
  f.question.Answer(row.result);

  EXPECT_EQ(test::ReadFile(f.path), before);
  EXPECT_EQ(fs::last_write_time(f.path), written_at);
  EXPECT_TRUE(f.log.empty()) << "no write, caption, repaint, restart or close";
  EXPECT_EQ(f.state.ThemeMode, row.dark ? 2 : 0);
  EXPECT_EQ(f.view.switch_caption, "unchanged");
  EXPECT_EQ(f.view.title_caption, "unchanged");
  EXPECT_TRUE(f.desktop.messages.empty());

  // The switch can be used again afterwards.
  f.theme_switch.Click();
  EXPECT_EQ(f.question.asked.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Answers, DeclineTest,
                         ::testing::Values(DeclineRow{"CancelarWhileLight", false, kAnswerCancel},
                                           DeclineRow{"CancelarWhileDark", true, kAnswerCancel},
                                           // GTK's answer for a dialog closed from its title bar or with Escape.
                                           DeclineRow{"DismissedWhileLight", false, -4},
                                           DeclineRow{"DismissedWhileDark", true, -4}),
                         [](const ::testing::TestParamInfo<DeclineRow>& param_info) { return param_info.param.label; });

TEST(ThemeSwitch, UnwritableFolderShowsAMessageAndDoesNotRestart) {
  test::TempDir dir;
  // The folder's path runs through a regular file, so nobody can write
  // there, root included.
  test::WriteFile(dir.path() / "program", "");
  SwitchFixture f(ThemeState{2, true}, dir.path() / "program" / "darkmode.ini");

  f.theme_switch.Click();
  f.question.Answer(kAnswerChangeTheme);

  ASSERT_EQ(f.desktop.messages.size(), 1u);
  EXPECT_NE(f.desktop.messages[0].find("No se pudo guardar la preferencia del tema"), std::string::npos);
  EXPECT_NE(f.desktop.messages[0].find((dir.path() / "program").string()), std::string::npos) << f.desktop.messages[0];
  EXPECT_EQ(f.log, Log{"write 0"}) << "no captions, no repaint, no restart, no close";
  EXPECT_EQ(f.state.ThemeMode, 2);
  EXPECT_EQ(f.view.switch_caption, "unchanged");
}

TEST(ThemeSwitch, ARestartThatCannotStartKeepsTheWindowOpenAndSaysWhy) {
  test::TempDir dir;
  SwitchFixture f(ThemeState{0, false}, dir.path() / "darkmode.ini");
  f.restarter.outcome = {false, "El archivo del programa /opt/korvela fue reemplazado o borrado."};

  f.theme_switch.Click();
  f.question.Answer(kAnswerChangeTheme);

  ASSERT_EQ(f.desktop.messages.size(), 1u);
  EXPECT_EQ(f.desktop.messages[0],
            "No se pudo reiniciar la app.\nEl archivo del programa /opt/korvela fue reemplazado "
            "o borrado.\nCiérrela y ábrala de nuevo para ver el nuevo tema.");
  ASSERT_FALSE(f.log.empty());
  EXPECT_EQ(f.log.back(), "restart") << "the window is not closed";
  EXPECT_EQ(test::ReadFile(f.path).find("darkmode=2") != std::string::npos, true) << "the new look is kept for later";
}

}  // namespace
}  // namespace korvela::theme
