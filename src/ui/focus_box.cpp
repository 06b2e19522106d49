#include "ui/focus_box.h"

#include <gtkmm/binlayout.h>

namespace korvela::ui {

FocusBox::FocusBox() : Glib::ObjectBase("KorvelaFocusBox") {
  set_layout_manager(Gtk::BinLayout::create());
  set_focusable(true);
}

FocusBox::~FocusBox() {
  while (auto* child = get_first_child()) child->unparent();
}

void FocusBox::set_child(Gtk::Widget& child) {
  while (auto* old = get_first_child()) old->unparent();
  child.set_parent(*this);
}

}  // namespace korvela::ui
