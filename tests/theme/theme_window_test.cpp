// The theme switch on a real main window and the real question dialog,
// under Xvfb. The preference goes to temporary folders and the restart is
// recorded instead of performed, so the test program itself is never started
// again.

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "browser/loader_state.h"
#include "support/temp_dir.h"
#include "theme/gtk/adw_dark_style.h"
#include "theme/gtk/question_asker.h"
#include "theme/gtk/window_theme_switch.h"
#include "support/gtk/fake_browser.h"
#include "support/fake_desktop.h"
#include "support/gtk/gtk_test_support.h"
#include "ui/main_window.h"

namespace korvela::theme {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordingQuestion final : public QuestionAsker {
 public:
  void Ask(const Question& question, std::function<void(int)> on_answer) override {
    asked.push_back(question);
    pending = std::move(on_answer);
  }
  std::vector<Question> asked;
  std::function<void(int)> pending;
};

class CountingRestarter final : public Restarter {
 public:
  RestartOutcome Restart() override {
    ++restarts;
    return RestartOutcome::Success();
  }
  int restarts = 0;
};

// A window over a shown parent, its buttons found by their results.
Gtk::Button* ButtonFor(Gtk::Dialog& dialog, int result) {
  return dynamic_cast<Gtk::Button*>(dialog.get_widget_for_response(result));
}

// A click as the button reports it, without a pointer on the display.
void Click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

template <typename T>
T* FindNamed(Gtk::Widget& root, const char* name) {
  if (root.get_name() == name) return dynamic_cast<T*>(&root);
  for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) {
    if (auto* found = FindNamed<T>(*child, name)) return found;
  }
  return nullptr;
}

class QuestionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adw_init();
    parent.set_default_size(400, 300);
    parent.present();
    ASSERT_TRUE(test::SpinUntil([&] { return parent.get_mapped(); }, 5s));
    asker.Ask(SwitchQuestion(false), [this](int result) { answers.push_back(result); });
    dialog = asker.Current();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(test::SpinUntil([&] { return dialog->get_mapped() && ButtonFor(*dialog, 2)->get_width() > 0; }, 5s));
  }
  void TearDown() override { parent.hide(); }

  Gtk::Window parent;
  GtkQuestionDialog asker{&parent};
  Gtk::Dialog* dialog = nullptr;
  std::vector<int> answers;
};

TEST_F(QuestionDialogTest, ShowsTitleIconMessageAndButtonsLeftToRight) {
  EXPECT_EQ(dialog->get_title(), "Information");
  EXPECT_TRUE(dialog->get_modal());
  EXPECT_EQ(dialog->get_transient_for(), &parent);

  auto* icon = FindNamed<Gtk::Image>(*dialog, "QuestionIcon");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->get_icon_name(), "dialog-information-symbolic");

  auto* message = FindNamed<Gtk::Label>(*dialog, "QuestionMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->get_text(), "Desea Cambiar a \"dark theme\"\rSe reiniciará la app");
  EXPECT_EQ(message->get_layout()->get_line_count(), 2) << "the carriage return breaks the line";

  auto* change = ButtonFor(*dialog, 6);
  auto* cancel = ButtonFor(*dialog, 2);
  ASSERT_NE(change, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(change->get_label(), "Cambiar tema");
  EXPECT_EQ(cancel->get_label(), "Cancelar");
  EXPECT_LT(test::BoundsIn(*change, *dialog).right(), test::BoundsIn(*cancel, *dialog).x + 1);
  EXPECT_TRUE(answers.empty());
}

TEST_F(QuestionDialogTest, CancelarIsTheDefaultAndHasTheFocusSoEnterPressesIt) {
  auto* cancel = ButtonFor(*dialog, 2);
  EXPECT_EQ(dialog->get_default_widget(), cancel);
  EXPECT_EQ(dialog->get_focus(), cancel);
  // What Enter does on the focused button.
  cancel->activate();
  ASSERT_TRUE(test::SpinUntil([&] { return !answers.empty(); }, 5s));
  EXPECT_EQ(answers, std::vector<int>{2});
  EXPECT_FALSE(dialog->get_visible());
}

TEST_F(QuestionDialogTest, CambiarTemaAnswersSix) {
  ButtonFor(*dialog, 6)->activate();
  ASSERT_TRUE(test::SpinUntil([&] { return !answers.empty(); }, 5s));
  EXPECT_EQ(answers, std::vector<int>{6});
  EXPECT_FALSE(dialog->get_visible());
}

TEST_F(QuestionDialogTest, ClosingTheDialogAnswersNeitherButton) {
  dialog->close();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0], 6);
  EXPECT_NE(answers[0], 2);
  EXPECT_FALSE(dialog->get_visible());
}

struct WindowFixture {
  explicit WindowFixture(ThemeState theme, bool real_dialog = false, bool unwritable_folder = false) {
    adw_init();
    if (unwritable_folder) {
      // The folder's path runs through a regular file: nobody can write
      // there, root included.
      test::WriteFile(dir.path() / "program", "");
      path = dir.path() / "program" / "darkmode.ini";
    }
    ui::MainWindowDeps deps;
    deps.loader = &loader;
    deps.browser = std::make_unique<test::FakeBrowser>(browser_log);
    deps.desktop = &desktop;
    deps.theme = theme;
    if (!real_dialog) deps.theme_switch.question = question;
    deps.theme_switch.writer = std::make_shared<FilePreferenceWriter>(path.string());
    deps.theme_switch.restarter = restarter;
    window = std::make_unique<ui::TMiniBrowserFrm>(std::move(deps));
    window->signal_close_request().connect(
        [this] {
          ++close_requests;
          return false;
        },
        false);
  }
  test::TempDir dir;
  fs::path path = dir.path() / "darkmode.ini";
  browser::LoaderState loader;
  test::FakeBrowser::Log browser_log;
  test::FakeDesktop desktop;
  std::shared_ptr<RecordingQuestion> question = std::make_shared<RecordingQuestion>();
  std::shared_ptr<CountingRestarter> restarter = std::make_shared<CountingRestarter>();
  std::unique_ptr<ui::TMiniBrowserFrm> window;
  // Requests to close the window the ordinary way, as its close box does.
  int close_requests = 0;
};

TEST(ThemeSwitchWindow, CaptionAtCreationNamesTheOtherLook) {
  WindowFixture light(ThemeState{0, false});
  EXPECT_EQ(light.window->btnThemeSwitch.get_label(), "Go dark theme");
  WindowFixture dark(ThemeState{2, true});
  EXPECT_EQ(dark.window->btnThemeSwitch.get_label(), "Go light theme");
}

TEST(ThemeSwitchWindow, ClickingTheButtonAsksAndConfirmingRestartsAndCloses) {
  WindowFixture f(ThemeState{2, true});
  f.window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->get_mapped(); }, 5s));

  Click(f.window->btnThemeSwitch);
  ASSERT_EQ(f.question->asked.size(), 1u);
  EXPECT_EQ(f.question->asked[0].message, "Desea Cambiar a \"light theme\"\rSe reiniciará la app");
  f.question->pending(kAnswerChangeTheme);

  EXPECT_EQ(ReadDarkModeValue(f.path.string()), 0);
  EXPECT_EQ(f.window->ThemeSwitcher().State().ThemeMode, 3);
  EXPECT_EQ(f.window->btnThemeSwitch.get_label(), "dark theme");
  EXPECT_EQ(f.window->Label1.get_text(), "You still need to do a restart for to go to light mode");
  EXPECT_EQ(f.restarter->restarts, 1);
  EXPECT_EQ(f.close_requests, 1) << "the window closes after the restart";
}

TEST(ThemeSwitchWindow, CancelarChangesNothing) {
  WindowFixture f(ThemeState{0, false});
  const std::string title = f.window->Label1.get_text();
  Click(f.window->btnThemeSwitch);
  ASSERT_EQ(f.question->asked.size(), 1u);
  f.question->pending(kAnswerCancel);
  EXPECT_FALSE(fs::exists(f.path));
  EXPECT_EQ(f.window->btnThemeSwitch.get_label(), "Go dark theme");
  EXPECT_EQ(f.window->Label1.get_text().raw(), title);
  EXPECT_EQ(f.restarter->restarts, 0);
  EXPECT_EQ(f.close_requests, 0);
}

TEST(ThemeSwitchWindow, RealDialogOverTheWindowCompletesTheSwitch) {
  WindowFixture f(ThemeState{0, false}, /*real_dialog=*/true);
  f.window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->get_mapped(); }, 5s));
  Click(f.window->btnThemeSwitch);

  Gtk::Dialog* dialog = nullptr;
  ASSERT_TRUE(test::SpinUntil(
      [&] {
        for (auto* top : Gtk::Window::list_toplevels()) {
          if (top->get_title() == "Information" && top->get_transient_for() == f.window.get() && top->get_mapped()) {
            dialog = dynamic_cast<Gtk::Dialog*>(top);
          }
        }
        return dialog != nullptr;
      },
      5s));
  ButtonFor(*dialog, 6)->activate();
  ASSERT_TRUE(test::SpinUntil([&] { return f.restarter->restarts > 0; }, 5s));

  EXPECT_EQ(ReadDarkModeValue(f.path.string()), 2);
  EXPECT_EQ(f.window->btnThemeSwitch.get_label(), "light theme");
  EXPECT_EQ(f.window->Label1.get_text(), "You still need to do a restart for to go to dark mode");
  EXPECT_EQ(f.restarter->restarts, 1);
  EXPECT_EQ(f.close_requests, 1);
}

TEST(ThemeSwitchWindow, UnwritableFolderShowsTheMessageAndTheWindowStays) {
  WindowFixture f(ThemeState{0, false}, /*real_dialog=*/false, /*unwritable_folder=*/true);
  f.window->present();
  ASSERT_TRUE(test::SpinUntil([&] { return f.window->get_mapped(); }, 5s));

  Click(f.window->btnThemeSwitch);
  ASSERT_EQ(f.question->asked.size(), 1u);
  f.question->pending(kAnswerChangeTheme);

  ASSERT_EQ(f.desktop.messages.size(), 1u);
  EXPECT_NE(f.desktop.messages[0].find("No se pudo guardar"), std::string::npos);
  EXPECT_EQ(f.restarter->restarts, 0);
  EXPECT_EQ(f.close_requests, 0);
  EXPECT_TRUE(f.window->get_visible());
  EXPECT_EQ(f.window->btnThemeSwitch.get_label(), "Go dark theme");
  f.window->hide();
}

TEST(AdwDarkStyle, ReportsTheLookInEffectAfterEachScheme) {
  AdwDarkStyle style;
  AdwStyleManager* manager = adw_style_manager_get_default();
  const bool high_contrast = adw_style_manager_get_high_contrast(manager);
  EXPECT_EQ(style.Apply(ColorScheme::ForceDark), true);
  EXPECT_EQ(adw_style_manager_get_color_scheme(manager), ADW_COLOR_SCHEME_FORCE_DARK);
  // Reading the desktop's preference does not undo the request.
  style.System();
  EXPECT_EQ(adw_style_manager_get_color_scheme(manager), ADW_COLOR_SCHEME_FORCE_DARK);
  EXPECT_TRUE(adw_style_manager_get_dark(manager));
  EXPECT_EQ(style.Apply(ColorScheme::ForceLight), false);
  EXPECT_EQ(adw_style_manager_get_color_scheme(manager), ADW_COLOR_SCHEME_FORCE_LIGHT);
  EXPECT_EQ(adw_style_manager_get_high_contrast(manager), high_contrast);
  adw_style_manager_set_color_scheme(manager, ADW_COLOR_SCHEME_DEFAULT);
}

TEST(SpawnRestarter, AProgramFileThatWasReplacedIsNotStarted) {
  SpawnRestarter restarter("/opt/korvela/korvela-downloader (deleted)");
  const auto outcome = restarter.Restart();
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("/opt/korvela/korvela-downloader fue reemplazado"), std::string::npos) << outcome.error;
  SpawnRestarter missing("/nonexistent/korvela-downloader");
  EXPECT_FALSE(missing.Restart().ok);
}

}  // namespace
}  // namespace korvela::theme
