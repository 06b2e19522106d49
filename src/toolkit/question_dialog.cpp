#include "toolkit/question_dialog.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include "toolkit/accessible_text.h"

namespace korvela::toolkit {

QuestionDialog::QuestionDialog(const core::Question& question)
    : Gtk::Dialog(question.title, /*modal=*/true, /*use_header_bar=*/false) {
  set_resizable(false);
  // Closing hides the dialog instead of destroying it under its C++ owner.
  set_hide_on_close(true);

  Icon.set_from_icon_name(question.icon_name);
  Icon.set_icon_size(Gtk::IconSize::LARGE);
  Icon.set_valign(Gtk::Align::START);
  Icon.set_name("QuestionIcon");
  // The message says it all; the picture only sets the tone.
  MakePresentational(Icon);
  Message.set_text(question.message);
  Message.set_xalign(0);
  Message.set_name("QuestionMessage");
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->set_margin(18);
  row->append(Icon);
  row->append(Message);
  get_content_area()->append(*row);

  for (const auto& [result, caption] : question.buttons) {
    Gtk::Button* button = add_button(caption, result);
    // A dialog's button is named by its caption and, through a label
    // relation, by the same caption again; one name is what a reader says.
    ReplaceAccessibleName(*button, caption);
    if (result == question.default_result) default_button_ = button;
  }
  set_default_response(question.default_result);
  // The first button would take the focus otherwise, and Enter would press it.
  if (default_button_) set_focus(*default_button_);
  signal_show().connect([this] {
    if (default_button_) default_button_->grab_focus();
  });
}

void QuestionDialog::OnAnswer(std::function<void(int result)> on_answer) { on_answer_ = std::move(on_answer); }

void QuestionDialog::on_response(int result) {
  if (answered_) return;
  answered_ = true;
  hide();
  if (on_answer_) on_answer_(result);
}

}  // namespace korvela::toolkit
