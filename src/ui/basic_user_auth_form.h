#pragma once

#include <memory>

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <sigc++/signal.h>

#include "browser/authentication_request.h"
#include "ui/anchored_layout.h"

namespace korvela::ui {

// The dialog that asks for a user name and password for one request. It
// owns the request: Ok answers it, every other way of closing cancels it,
// and a dialog destroyed unanswered cancels it too.
class TTBasicUserAuthForm : public Gtk::Window {
 public:
  TTBasicUserAuthForm(Gtk::Window& owner, std::shared_ptr<browser::AuthenticationRequest> request);
  ~TTBasicUserAuthForm() override;

  void FormShow();
  void UsernameEdtChange();
  void OkBtnClick();
  void CancelBtnClick();
  bool FormClose();

  // Emitted once the dialog has closed; its owner then destroys it.
  sigc::signal<void()>& signal_closed() { return closed_; }

  AnchoredLayout Layout{537, 195};
  Gtk::Label InfoLbl{"Type your username and password for the following page :"};
  Gtk::Label URILbl;
  Gtk::Label UsernameLbl{"Username"};
  Gtk::Entry UsernameEdt;
  Gtk::Label PasswordLbl{"Password"};
  Gtk::Entry PasswordEdt;
  AnchoredLayout ButtonPnl{537, 35};
  Gtk::Button OkBtn{"Ok"};
  Gtk::Button CancelBtn{"Cancel"};

 private:
  void FormDestroy();

  std::shared_ptr<browser::AuthenticationRequest> request_;
  bool answered_ = false;
  bool closed_once_ = false;
  sigc::signal<void()> closed_;
};

}  // namespace korvela::ui
