#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include "theme/theme_switch.h"
#include "toolkit/dialog_keeper.h"
#include "toolkit/question_dialog.h"

namespace korvela::theme {

// Asks the switch's question with the program's question dialog, modal over
// a window.
class GtkQuestionDialog final : public QuestionAsker {
 public:
  explicit GtkQuestionDialog(Gtk::Window* parent) : parent_(parent) {}

  void Ask(const Question& question, std::function<void(int result)> on_answer) override;

  // The dialog of the latest question, for tests; null before the first.
  Gtk::Dialog* Current() { return current_; }

 private:
  Gtk::Window* parent_;
  toolkit::DialogKeeper dialogs_;
  toolkit::QuestionDialog* current_ = nullptr;
};

}  // namespace korvela::theme
