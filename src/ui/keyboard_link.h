#pragma once

#include <functional>
#include <string>

#include <gtkmm/widget.h>

namespace korvela::ui {

// Turns a widget that reacts to the mouse (a picture or a box around a label
// that opens an address) into a link that the keyboard reaches too: it takes
// the focus with Tab, shows a focus ring, is read as a link with the given
// name, and Enter or Space do what a click does. Call it before the widget
// is first shown, while its role can still be set.
void MakeKeyboardLink(Gtk::Widget& widget, const std::string& name, std::function<void()> activate);

}  // namespace korvela::ui
