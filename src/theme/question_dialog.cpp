#include "theme/question_dialog.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "ui/accessible_text.h"

namespace korvela::theme {

void GtkQuestionDialog::Ask(const Question& question, std::function<void(int result)> on_answer) {
  // The previous dialog was hidden when it was answered; it is released here
  // rather than inside its own response handler.
  dialog_ = std::make_unique<Gtk::Dialog>(question.title, true);
  Gtk::Dialog& dialog = *dialog_;
  if (parent_) dialog.set_transient_for(*parent_);
  dialog.set_resizable(false);
  dialog.set_hide_on_close(true);

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->set_margin(16);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-information-symbolic");
  icon->set_pixel_size(32);
  icon->set_valign(Gtk::Align::START);
  icon->set_name("QuestionIcon");
  // The message says it all; the picture only sets the tone.
  ui::MakePresentational(*icon);
  row->append(*icon);
  auto* message = Gtk::make_managed<Gtk::Label>(question.message);
  message->set_xalign(0);
  message->set_name("QuestionMessage");
  row->append(*message);
  dialog.get_content_area()->append(*row);

  Gtk::Button* default_button = nullptr;
  for (const auto& [result, caption] : question.buttons) {
    Gtk::Button* button = dialog.add_button(caption, result);
    // A dialog's button is named by its caption and, through a label
    // relation, by the same caption again; one name is what a reader says.
    ui::ReplaceAccessibleName(*button, caption);
    if (result == question.default_result) default_button = button;
  }
  dialog.set_default_response(question.default_result);

  dialog.signal_response().connect([this, answer = std::move(on_answer)](int result) {
    // Hidden before the answer is handled: the answer may close the parent.
    dialog_->hide();
    answer(result);
  });
  dialog.present();
  if (default_button) default_button->grab_focus();
}

}  // namespace korvela::theme
