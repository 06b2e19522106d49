#pragma once

#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>
#include <sigc++/trackable.h>

#include "core/desktop.h"
#include "toolkit/dialog_keeper.h"

namespace korvela::toolkit {

// The desktop seam on a real GTK display: addresses go to the default
// handlers through GIO, messages are modal dialogs over the given window.
// It is trackable so that deferred calls on its behalf end with it.
class GtkDesktop final : public core::Desktop, public sigc::trackable {
 public:
  explicit GtkDesktop(Gtk::Window* parent = nullptr) : parent_(parent) {}
  void SetParent(Gtk::Window* parent) { parent_ = parent; }

  bool OpenUri(const std::string& uri) override;
  void ShowMessage(const std::string& text) override;

 private:
  Gtk::Window* parent_;
  DialogKeeper open_messages_;
};

// Opens an address with the system's default handler; true when accepted.
bool OpenWithDefaultHandler(const std::string& uri);

}  // namespace korvela::toolkit
