#include "update/update_prompt.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>

#include <future>
#include <memory>

#include "toolkit/dialog_keeper.h"
#include "toolkit/gtk_desktop.h"
#include "toolkit/gui_thread.h"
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

// Shows one prompt on the GUI thread and fulfils the promise with its answer.
// If the program ends first, the waiting worker simply stops with the process.
void ShowPrompt(const std::string& message, std::shared_ptr<std::promise<int>> answer) {
  auto& dialog = Prompts().Keep(std::make_unique<UpdatePromptDialog>(message));
  if (Gtk::Window* parent = ActiveApplicationWindow()) dialog.set_transient_for(*parent);
  dialog.OnAnswer([&dialog, answer](int response) {
    answer->set_value(response);
    Prompts().Release(&dialog);
  });
  dialog.present();
}

}  // namespace

UpdatePromptDialog::UpdatePromptDialog(const std::string& message) : toolkit::QuestionDialog(UpdateQuestion(message)) {
  set_name("UpdatePrompt");
}

int AskOnGuiThread(const std::string& message) {
  if (g_main_context_is_owner(g_main_context_default())) return 0;
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> result = answer->get_future();
  // The update check's hand-overs run at idle priority: the prompt and the
  // page it opens are not urgent, so the window's own work goes first.
  toolkit::RunOnGuiThread([message, answer] { ShowPrompt(message, answer); }, G_PRIORITY_DEFAULT_IDLE);
  answer.reset();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return 0;  // the prompt went away without an answer
  }
}

void OpenOnGuiThread(const std::string& address) {
  toolkit::RunOnGuiThread([address] { toolkit::OpenWithDefaultHandler(address); }, G_PRIORITY_DEFAULT_IDLE);
}

std::function<void(const core::ProgramTexts&)> MakeUpdateStarter(const core::Origins& origins,
                                                                 std::string local_folder, FetchOptions fetch) {
  UpdateCheckConfig base;
  base.local_folder = std::move(local_folder);
  base.update_base_address = core::UpdateBaseAddress(origins);
  base.maker_home_address = core::MakerHomeAddress(origins);
  base.fetch = std::move(fetch);
  return [base](const core::ProgramTexts& texts) {
    UpdateCheckConfig config = base;
    config.texts = texts;
    StartUpdateCheck(std::move(config), &AskOnGuiThread, &OpenOnGuiThread);
  };
}

}  // namespace korvela::update
