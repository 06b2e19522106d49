#pragma once

#include <functional>

#include <gtkmm/dialog.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "core/question.h"

namespace korvela::toolkit {

// A question as a modal dialog: the icon beside the message and one button
// per answer, left to right, the default one focused so that Enter presses
// it. Closing the dialog answers GTK's "deleted" value, which is none of the
// buttons' results.
class QuestionDialog : public Gtk::Dialog {
 public:
  explicit QuestionDialog(const core::Question& question);

  // Called with the first answer only (a second Enter before the dialog is
  // gone must not answer twice); the dialog is hidden before, since the
  // answer may close its parent.
  void OnAnswer(std::function<void(int result)> on_answer);

  Gtk::Image Icon;
  Gtk::Label Message;

 private:
  void on_response(int result) override;

  std::function<void(int)> on_answer_;
  bool answered_ = false;
  Gtk::Button* default_button_ = nullptr;
};

}  // namespace korvela::toolkit
