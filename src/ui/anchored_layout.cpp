#include "ui/anchored_layout.h"

#include <algorithm>

#include <gtk/gtk.h>

namespace korvela::ui {

AnchoredLayout::AnchoredLayout(int design_width, int design_height)
    : Glib::ObjectBase("KorvelaAnchoredLayout"), design_width_(design_width), design_height_(design_height) {
  set_overflow(Gtk::Overflow::HIDDEN);
  // Read as a group of controls, like a box, instead of an unknown object
  // named after its class.
  g_object_set(gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr);
}

AnchoredLayout::~AnchoredLayout() {
  // The C++ wrappers of member children may be gone already; the toolkit's
  // own child list is what still holds references.
  while (auto* child = get_first_child()) child->unparent();
}

void AnchoredLayout::Place(Gtk::Widget& child, Anchor anchor, int left, int top, int width, int height) {
  child.set_parent(*this);
  slots_.push_back(Slot{&child, anchor, left, top, width, height});
}

Gtk::SizeRequestMode AnchoredLayout::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

void AnchoredLayout::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimum_baseline,
                                   int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    minimum = 0;
    natural = design_width_;
  } else {
    minimum = natural = design_height_;
  }
}

void AnchoredLayout::size_allocate_vfunc(int width, int, int) {
  for (const auto& slot : slots_) {
    if (!slot.widget->get_visible()) continue;
    // A child is never given less than it needs (GTK refuses that); a wider
    // right-anchored child grows to the left so its right edge stays put.
    int min_w = 0, nat_w = 0, min_h = 0, nat_h = 0, ignored = 0;
    slot.widget->measure(Gtk::Orientation::HORIZONTAL, -1, min_w, nat_w, ignored, ignored);
    const int w = std::max(slot.width, min_w);
    slot.widget->measure(Gtk::Orientation::VERTICAL, w, min_h, nat_h, ignored, ignored);
    const int h = std::max(slot.height, min_h);
    const int x = slot.anchor == Anchor::Left ? slot.left : width - (design_width_ - slot.left - slot.width) - w;
    slot.widget->size_allocate(Gtk::Allocation(x, slot.top, w, h), -1);
  }
}

}  // namespace korvela::ui
