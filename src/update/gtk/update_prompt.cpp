#include "update/gtk/update_prompt.h"

#include <gtkmm/application.h>

#include <memory>

#include "toolkit/dialog_keeper.h"
#include "update/update_check.h"

namespace korvela::update {
namespace {

Gtk::Window* ActiveApplicationWindow() {
  auto app = std::dynamic_pointer_cast<Gtk::Application>(Gio::Application::get_default());
  return app ? app->get_active_window() : nullptr;
}

core::Question UpdateQuestion(const std::string& message) {
  core::Question question;
  question.title = kPromptTitle;
  question.message = message;
  question.buttons = {{kAnswerDownload, "DESCARGAR"}, {kAnswerVisitWeb, "Visitar WEB"}, {kAnswerLater, "Luego"}};
  question.default_result = kAnswerLater;
  question.icon_name = "dialog-information";
  return question;
}

// The prompts on screen. Prompts come from worker threads at any time, so
// their keeper lives as long as the process; it is never destroyed, since
// the toolkit is gone by the time static objects are.
toolkit::DialogKeeper& Prompts() {
  static auto* prompts = new toolkit::DialogKeeper;
  return *prompts;
}

}  // namespace

UpdatePromptDialog::UpdatePromptDialog(const std::string& message) : toolkit::QuestionDialog(UpdateQuestion(message)) {
  set_name("UpdatePrompt");
}

void ShowUpdatePrompt(const std::string& message, std::function<void(int answer)> on_answer) {
  auto& dialog = Prompts().Keep(std::make_unique<UpdatePromptDialog>(message));
  if (Gtk::Window* parent = ActiveApplicationWindow()) dialog.set_transient_for(*parent);
  dialog.OnAnswer([&dialog, answer = std::move(on_answer)](int response) {
    answer(response);
    Prompts().Release(&dialog);
  });
  dialog.present();
}

}  // namespace korvela::update
