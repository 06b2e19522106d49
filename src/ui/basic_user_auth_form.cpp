#include "ui/basic_user_auth_form.h"

#include <gtk/gtk.h>

#include "toolkit/glib_ptr.h"
#include "toolkit/accessible_text.h"

namespace korvela::ui {

TTBasicUserAuthForm::TTBasicUserAuthForm(Gtk::Window& owner, std::shared_ptr<browser::AuthenticationRequest> request)
    : request_(std::move(request)) {
  using Anchor = AnchoredLayout::Anchor;
  set_name("TBasicUserAuthForm");
  set_title("User authentication");
  set_transient_for(owner);
  set_modal(true);
  set_resizable(false);
  set_default_size(537, 195);
  set_hide_on_close(true);

  for (auto* label : {&InfoLbl, &URILbl, &UsernameLbl, &PasswordLbl}) label->set_xalign(0);
  URILbl.set_selectable(true);
  // The password lives in the toolkit's non-swappable memory, which is wiped
  // when the buffer is freed; it is shown as stars.
  const auto secure = toolkit::GObjectRef<GtkEntryBuffer>::Adopt(gtk_password_entry_buffer_new());
  gtk_entry_set_buffer(PasswordEdt.gobj(), secure.get());
  PasswordEdt.set_visibility(false);
  PasswordEdt.set_invisible_char('*');
  PasswordEdt.set_input_purpose(Gtk::InputPurpose::PASSWORD);
  PasswordEdt.set_activates_default(true);
  UsernameEdt.set_activates_default(true);
  OkBtn.set_sensitive(false);
  toolkit::SetLabelledBy(UsernameEdt, UsernameLbl);
  toolkit::SetLabelledBy(PasswordEdt, PasswordLbl);
  toolkit::SetAccessibleName(ButtonPnl, "Answer");
  toolkit::SetAccessibleDescription(Layout, InfoLbl.get_text());

  Layout.Place(InfoLbl, Anchor::Left, 40, 16, 457, 17);
  Layout.Place(URILbl, Anchor::Left, 40, 37, 457, 17);
  Layout.Place(UsernameLbl, Anchor::Left, 40, 72, 70, 17);
  Layout.Place(UsernameEdt, Anchor::Left, 120, 69, 377, 23);
  Layout.Place(PasswordLbl, Anchor::Left, 40, 120, 70, 17);
  Layout.Place(PasswordEdt, Anchor::Left, 120, 117, 377, 23);
  ButtonPnl.set_name("ButtonPnl");
  ButtonPnl.Place(OkBtn, Anchor::Left, 40, 5, 120, 25);
  ButtonPnl.Place(CancelBtn, Anchor::Left, 377, 5, 120, 25);
  Layout.Place(ButtonPnl, Anchor::Left, 0, 160, 537, 35);
  set_child(Layout);
  set_default_widget(OkBtn);

  signal_show().connect(sigc::mem_fun(*this, &TTBasicUserAuthForm::FormShow));
  UsernameEdt.signal_changed().connect(sigc::mem_fun(*this, &TTBasicUserAuthForm::UsernameEdtChange));
  PasswordEdt.signal_changed().connect(sigc::mem_fun(*this, &TTBasicUserAuthForm::UsernameEdtChange));
  OkBtn.signal_clicked().connect(sigc::mem_fun(*this, &TTBasicUserAuthForm::OkBtnClick));
  CancelBtn.signal_clicked().connect(sigc::mem_fun(*this, &TTBasicUserAuthForm::CancelBtnClick));
  signal_close_request().connect(sigc::mem_fun(*this, &TTBasicUserAuthForm::FormClose), false);
}

TTBasicUserAuthForm::~TTBasicUserAuthForm() {
  FormDestroy();
  // The controls are members and go before the window itself; taken out of
  // the window first, they leave it no focus or default widget that is
  // already destroyed when the window goes.
  unset_default_widget();
  unset_child();
}

void TTBasicUserAuthForm::FormShow() { URILbl.set_text(request_ ? request_->Uri() : std::string()); }

void TTBasicUserAuthForm::UsernameEdtChange() {
  OkBtn.set_sensitive(!UsernameEdt.get_text().empty() && !PasswordEdt.get_text().empty());
}

void TTBasicUserAuthForm::OkBtnClick() {
  // Enter in an edit reaches here too, so the rule of the button holds.
  if (UsernameEdt.get_text().empty() || PasswordEdt.get_text().empty()) return;
  answered_ = true;
  if (request_) request_->Authenticate(UsernameEdt.get_text(), PasswordEdt.get_text());
  close();
}

void TTBasicUserAuthForm::CancelBtnClick() { close(); }

bool TTBasicUserAuthForm::FormClose() {
  if (!answered_ && request_) request_->Cancel();
  // Nothing typed outlives the answer.
  PasswordEdt.set_text("");
  UsernameEdt.set_text("");
  if (!closed_once_) {
    closed_once_ = true;
    closed_.emit();
  }
  return false;  // hide; the owner destroys the dialog afterwards
}

void TTBasicUserAuthForm::FormDestroy() {
  // A dialog destroyed without an answer (the program quits while it is
  // open) cancels its request rather than leaving the engine waiting.
  if (request_ && !request_->Answered()) request_->Cancel();
  request_.reset();
}

}  // namespace korvela::ui
