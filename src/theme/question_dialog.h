#pragma once

#include <memory>

#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include "theme/theme_switch.h"

namespace korvela::theme {

// The question as a modal dialog over a window: an information icon beside
// the message and one button per answer, the default one focused so that
// Enter presses it. Closing the dialog answers GTK's "deleted" value, which
// is none of the buttons' results.
class GtkQuestionDialog final : public QuestionAsker {
 public:
  explicit GtkQuestionDialog(Gtk::Window* parent) : parent_(parent) {}

  void Ask(const Question& question, std::function<void(int result)> on_answer) override;

  // The dialog of the latest question, for tests; null before the first.
  Gtk::Dialog* Current() { return dialog_.get(); }

 private:
  Gtk::Window* parent_;
  std::unique_ptr<Gtk::Dialog> dialog_;
};

}  // namespace korvela::theme
