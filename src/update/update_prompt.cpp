#include "update/update_prompt.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <future>
#include <memory>

#include "ui/accessible_text.h"
#include "ui/gtk_desktop.h"
#include "ui/gui_thread.h"
#include "update/update_check.h"

namespace korvela::update {
namespace {

Gtk::Window* ActiveApplicationWindow() {
  auto app = std::dynamic_pointer_cast<Gtk::Application>(Gio::Application::get_default());
  return app ? app->get_active_window() : nullptr;
}

// Shows one prompt on the GUI thread and fulfils the promise with its answer.
// The dialog frees itself once answered; if the program ends first, the
// waiting worker simply stops with the process.
void ShowPrompt(const std::string& message, std::shared_ptr<std::promise<int>> answer) {
  auto* dialog = new UpdatePromptDialog(message);
  if (Gtk::Window* parent = ActiveApplicationWindow()) dialog->set_transient_for(*parent);
  // Closing hides the dialog instead of destroying it under its C++ owner.
  dialog->set_hide_on_close(true);
  dialog->signal_response().connect([dialog, answer, answered = false](int response) mutable {
    // Only the first answer counts; a second Enter before the dialog is gone
    // must not answer twice.
    if (answered) return;
    answered = true;
    answer->set_value(response);
    dialog->hide();
    // A dialog cannot be destroyed inside its own signal handler.
    Glib::signal_idle().connect_once([dialog] { delete dialog; });
  });
  dialog->present();
}

}  // namespace

UpdatePromptDialog::UpdatePromptDialog(const std::string& message)
    : Gtk::Dialog(kPromptTitle, /*modal=*/true, /*use_header_bar=*/false) {
  set_name("UpdatePrompt");
  set_resizable(false);

  Icon.set_from_icon_name("dialog-information");
  Icon.set_icon_size(Gtk::IconSize::LARGE);
  Icon.set_valign(Gtk::Align::START);
  // The message says it all; the picture only sets the tone.
  ui::MakePresentational(Icon);
  Message.set_text(message);
  Message.set_xalign(0);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->set_margin(18);
  row->append(Icon);
  row->append(Message);
  get_content_area()->append(*row);

  // A dialog's button is named by its caption and, through a label
  // relation, by the same caption again; one name is what a reader says.
  ui::ReplaceAccessibleName(*add_button("DESCARGAR", kAnswerDownload), "DESCARGAR");
  ui::ReplaceAccessibleName(*add_button("Visitar WEB", kAnswerVisitWeb), "Visitar WEB");
  Gtk::Button* later = add_button("Luego", kAnswerLater);
  ui::ReplaceAccessibleName(*later, "Luego");
  set_default_response(kAnswerLater);
  // The first button would take the focus otherwise, and Enter would press it.
  set_focus(*later);
}

int AskOnGuiThread(const std::string& message) {
  if (g_main_context_is_owner(g_main_context_default())) return 0;
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> result = answer->get_future();
  // The update check's hand-overs run at idle priority: the prompt and the
  // page it opens are not urgent, so the window's own work goes first.
  ui::RunOnGuiThread([message, answer] { ShowPrompt(message, answer); }, G_PRIORITY_DEFAULT_IDLE);
  answer.reset();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return 0;  // the prompt went away without an answer
  }
}

void OpenOnGuiThread(const std::string& address) {
  ui::RunOnGuiThread([address] { ui::OpenWithDefaultHandler(address); }, G_PRIORITY_DEFAULT_IDLE);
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
