#include "theme/theme_switch.h"

namespace korvela::theme {

Question SwitchQuestion(bool dark_style_active) {
  const std::string target = dark_style_active ? "\"light theme\"" : "\"dark theme\"";
  Question question;
  question.title = "Information";
  // A carriage return breaks the line, as the toolkit's labels honour it.
  question.message = "Desea Cambiar a " + target + "\r" + "Se reiniciará la app";
  question.buttons = {{kAnswerChangeTheme, "Cambiar tema"}, {kAnswerCancel, "Cancelar"}};
  question.default_result = kAnswerCancel;
  question.icon_name = "dialog-information-symbolic";
  return question;
}

std::string WriteFailureMessage(const std::string& error) {
  return "No se pudo guardar la preferencia del tema.\n" + error + "\nLa app no se reiniciará.";
}

std::string RestartFailureMessage(const std::string& error) {
  return "No se pudo reiniciar la app.\n" + error + "\nCiérrela y ábrala de nuevo para ver el nuevo tema.";
}

void ThemeSwitch::Click() {
  question_.Ask(SwitchQuestion(state_.DarkStyleActive), [this](int result) { OnAnswer(result); });
}

void ThemeSwitch::OnAnswer(int result) {
  // "Cancelar", closing the dialog and anything else leave everything as it is.
  if (result != kAnswerChangeTheme) return;
  const bool leaving_dark = state_.DarkStyleActive;

  // The value is stored first: if that fails nothing else changes, and the
  // program stays open instead of restarting into the same look.
  const WriteOutcome written = writer_.Write(leaving_dark ? 0 : 2);
  if (!written.ok) {
    if (desktop_) desktop_->ShowMessage(WriteFailureMessage(written.error));
    return;
  }

  if (leaving_dark) {
    state_.ThemeMode = 3;
    view_.Repaint();
    view_.SetSwitchCaption("dark theme");
    view_.SetTitleCaption("You still need to do a restart for to go to light mode");
  } else {
    view_.SetSwitchCaption("light theme");
    view_.SetTitleCaption("You still need to do a restart for to go to dark mode");
  }
  // The new instance starts while this one closes. When it cannot start,
  // this one stays open, or the user would be left with no program at all;
  // the look is stored and comes with the next start.
  const RestartOutcome restarted = restarter_.Restart();
  if (!restarted.ok) {
    if (desktop_) desktop_->ShowMessage(RestartFailureMessage(restarted.error));
    return;
  }
  view_.Close();
}

}  // namespace korvela::theme
