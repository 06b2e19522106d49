#pragma once

#include <gtkmm/widget.h>

namespace korvela::ui {

// Holds one child and takes the keyboard focus itself. A label cannot take
// the focus, and a box hands it on to its children, so a label that works as
// a link sits in one of these, which carries the link's role and keys.
class FocusBox : public Gtk::Widget {
 public:
  FocusBox();
  ~FocusBox() override;

  void set_child(Gtk::Widget& child);
};

}  // namespace korvela::ui
