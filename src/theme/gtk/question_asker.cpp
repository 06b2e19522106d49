#include "theme/gtk/question_asker.h"

#include <memory>

namespace korvela::theme {

void GtkQuestionDialog::Ask(const Question& question, std::function<void(int result)> on_answer) {
  // The previous dialog was hidden when it was answered; it is released now,
  // once a new one takes its place.
  if (current_) dialogs_.Release(current_);
  auto& dialog = dialogs_.Keep(std::make_unique<toolkit::QuestionDialog>(question));
  current_ = &dialog;
  if (parent_) dialog.set_transient_for(*parent_);
  dialog.OnAnswer(std::move(on_answer));
  dialog.present();
}

}  // namespace korvela::theme
