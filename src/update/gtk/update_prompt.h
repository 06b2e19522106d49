#pragma once

#include <functional>
#include <string>

#include "toolkit/question_dialog.h"

namespace korvela::update {

// The update prompt: titled "Information", with the information icon, the
// message, and the buttons "DESCARGAR" (6), "Visitar WEB" (7) and "Luego"
// (2), left to right. "Luego" is the default and has the focus, so Enter
// picks it. Closing the prompt answers GTK_RESPONSE_DELETE_EVENT.
class UpdatePromptDialog : public toolkit::QuestionDialog {
 public:
  explicit UpdatePromptDialog(const std::string& message);
};

// Shows the prompt, modal over the application's active window, and hands
// its first answer to `on_answer`; the prompt goes once answered. For the
// GUI thread only.
void ShowUpdatePrompt(const std::string& message, std::function<void(int answer)> on_answer);

}  // namespace korvela::update
