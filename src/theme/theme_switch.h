#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/desktop.h"
#include "core/question.h"
#include "theme/theme_preference.h"

namespace korvela::theme {

// Result values of the question's buttons.
inline constexpr int kAnswerChangeTheme = 6;
inline constexpr int kAnswerCancel = 2;

// The switch's question, as any question dialog of the program shows it.
using Question = core::Question;

// Shows a question and later reports the result of the chosen button, or
// some other value when the dialog is dismissed.
class QuestionAsker {
 public:
  virtual ~QuestionAsker() = default;
  virtual void Ask(const Question& question, std::function<void(int result)> on_answer) = 0;
};

// Stores the preference value for the next start.
class PreferenceWriter {
 public:
  virtual ~PreferenceWriter() = default;
  // A failure's error text names the file and the reason.
  virtual WriteOutcome Write(int value) = 0;
};

// Whether the new instance could be started, and why not.
using RestartOutcome = core::Outcome;

// Starts a new instance of the program.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual RestartOutcome Restart() = 0;
};

// The preference file as the writer: the real one, also used by tests on
// files in temporary folders.
class FilePreferenceWriter final : public PreferenceWriter {
 public:
  explicit FilePreferenceWriter(std::string path) : path_(std::move(path)) {}
  WriteOutcome Write(int value) override { return WriteDarkModeValue(path_, value); }

 private:
  std::string path_;
};

// The outside parts of the switch. Empty members get the real ones: the
// question dialog over the main window, the preference file beside the
// executable and a restart of the executable itself.
struct ThemeSwitchSeams {
  std::shared_ptr<QuestionAsker> question;
  std::shared_ptr<PreferenceWriter> writer;
  std::shared_ptr<Restarter> restarter;
};

// What the switch changes on the main window.
class ThemeSwitchView {
 public:
  virtual ~ThemeSwitchView() = default;
  virtual void SetSwitchCaption(const std::string& caption) = 0;
  virtual void SetTitleCaption(const std::string& caption) = 0;
  virtual void Repaint() = 0;
  // Closes the main window, which ends this instance the ordinary way.
  virtual void Close() = 0;
};

// The question the switch asks when the given look is showing.
Question SwitchQuestion(bool dark_style_active);

// The message shown when the preference cannot be stored.
std::string WriteFailureMessage(const std::string& error);
// The message shown when the new instance cannot be started.
std::string RestartFailureMessage(const std::string& error);

// The header's theme switch: asks, stores the other look's value, updates the
// captions and restarts the program into the new look.
class ThemeSwitch {
 public:
  ThemeSwitch(ThemeState& state, ThemeSwitchView& view, QuestionAsker& question, PreferenceWriter& writer,
              Restarter& restarter, core::Desktop* desktop)
      : state_(state), view_(view), question_(question), writer_(writer), restarter_(restarter), desktop_(desktop) {}

  void Click();

 private:
  void OnAnswer(int result);

  ThemeState& state_;
  ThemeSwitchView& view_;
  QuestionAsker& question_;
  PreferenceWriter& writer_;
  Restarter& restarter_;
  core::Desktop* desktop_;
};

}  // namespace korvela::theme
