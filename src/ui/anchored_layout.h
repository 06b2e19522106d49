#pragma once

#include <vector>

#include <gtkmm/widget.h>

namespace korvela::ui {

// A container that places its children at fixed design positions, each kept at
// its distance from either the left or the right edge when the container is
// resized. It asks for its design height and for no minimum width, so a
// narrow window clips the children instead of growing.
class AnchoredLayout : public Gtk::Widget {
 public:
  enum class Anchor { Left, Right };

  AnchoredLayout(int design_width, int design_height);
  ~AnchoredLayout() override;

  // Places child at (left, top) with the given size, in design coordinates.
  void Place(Gtk::Widget& child, Anchor anchor, int left, int top, int width, int height);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  struct Slot {
    Gtk::Widget* widget;
    Anchor anchor;
    int left, top, width, height;
  };
  std::vector<Slot> slots_;
  int design_width_;
  int design_height_;
};

}  // namespace korvela::ui
