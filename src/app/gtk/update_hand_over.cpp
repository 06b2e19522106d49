#include "app/gtk/update_hand_over.h"

#include <glib.h>

#include <future>
#include <memory>

#include "toolkit/gtk_desktop.h"
#include "toolkit/gui_thread.h"
#include "update/update_check.h"
#include "update/gtk/update_prompt.h"

namespace korvela::app {

int AskOnGuiThread(const std::string& message) {
  if (g_main_context_is_owner(g_main_context_default())) return 0;
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> result = answer->get_future();
  // The update check's hand-overs run at idle priority: the prompt and the
  // page it opens are not urgent, so the window's own work goes first. If
  // the program ends first, the waiting worker simply stops with the process.
  toolkit::RunOnGuiThread(
      [message, answer] { update::ShowUpdatePrompt(message, [answer](int response) { answer->set_value(response); }); },
      G_PRIORITY_DEFAULT_IDLE);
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

std::function<void(const core::ProgramTexts&)> MakeUpdateStarter(const core::Origins& origins, std::string local_folder,
                                                                 update::FetchOptions fetch) {
  update::UpdateCheckConfig base;
  base.local_folder = std::move(local_folder);
  base.update_base_address = core::UpdateBaseAddress(origins);
  base.maker_home_address = core::MakerHomeAddress(origins);
  base.fetch = std::move(fetch);
  return [base](const core::ProgramTexts& texts) {
    update::UpdateCheckConfig config = base;
    config.texts = texts;
    update::StartUpdateCheck(std::move(config), &AskOnGuiThread, &OpenOnGuiThread);
  };
}

}  // namespace korvela::app
