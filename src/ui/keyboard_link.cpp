#include "ui/keyboard_link.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <gtkmm/eventcontrollerkey.h>

#include "toolkit/accessible_text.h"

namespace korvela::ui {

void MakeKeyboardLink(Gtk::Widget& widget, const std::string& name, std::function<void()> activate) {
  g_object_set(widget.gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_LINK, nullptr);
  toolkit::SetAccessibleName(widget, name);
  widget.set_focusable(true);
  widget.add_css_class("keyboard-link");
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [activate = std::move(activate)](guint keyval, guint, Gdk::ModifierType state) {
        const auto modifiers = Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK |
                               Gdk::ModifierType::SHIFT_MASK | Gdk::ModifierType::SUPER_MASK;
        if ((state & modifiers) != Gdk::ModifierType{}) return false;
        switch (keyval) {
          case GDK_KEY_Return:
          case GDK_KEY_KP_Enter:
          case GDK_KEY_ISO_Enter:
          case GDK_KEY_space:
          case GDK_KEY_KP_Space:
            activate();
            return true;
          default:
            return false;
        }
      },
      false);
  widget.add_controller(keys);
}

}  // namespace korvela::ui
