#include "toolkit/accessible_text.h"

#include <gtk/gtk.h>
#include <gtkmm/scrollbar.h>

#include <utility>

namespace korvela::toolkit {
namespace {

GtkAccessible* AccessibleOf(Gtk::Widget& widget) { return GTK_ACCESSIBLE(widget.gobj()); }

}  // namespace

void SetAccessibleName(Gtk::Widget& widget, const std::string& name) {
  gtk_accessible_update_property(AccessibleOf(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

void ReplaceAccessibleName(Gtk::Widget& widget, const std::string& name) {
  gtk_accessible_reset_relation(AccessibleOf(widget), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
  SetAccessibleName(widget, name);
}

void SetAccessibleDescription(Gtk::Widget& widget, const std::string& description) {
  gtk_accessible_update_property(AccessibleOf(widget), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, description.c_str(), -1);
}

void SetLabelledBy(Gtk::Widget& widget, Gtk::Widget& label) {
  gtk_accessible_update_relation(AccessibleOf(widget), GTK_ACCESSIBLE_RELATION_LABELLED_BY, AccessibleOf(label),
                                 nullptr, -1);
}

void SetDescribedBy(Gtk::Widget& widget, Gtk::Widget& description) {
  gtk_accessible_update_relation(AccessibleOf(widget), GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, AccessibleOf(description),
                                 nullptr, -1);
}

void MakePresentational(Gtk::Widget& widget) {
  g_object_set(widget.gobj(), "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, nullptr);
}

void SetExpandedState(Gtk::Widget& widget, std::optional<bool> expanded) {
  if (expanded) {
    gtk_accessible_update_state(AccessibleOf(widget), GTK_ACCESSIBLE_STATE_EXPANDED, *expanded ? TRUE : FALSE, -1);
  } else {
    gtk_accessible_reset_state(AccessibleOf(widget), GTK_ACCESSIBLE_STATE_EXPANDED);
  }
}

void NameScrollBars(Gtk::ScrolledWindow& window, const std::string& what) {
  const std::pair<Gtk::Widget*, const char*> bars[] = {
      {static_cast<Gtk::Widget*>(window.get_vscrollbar()), ", vertical scroll bar"},
      {static_cast<Gtk::Widget*>(window.get_hscrollbar()), ", horizontal scroll bar"}};
  for (const auto& [bar, kind] : bars) {
    if (!bar) continue;
    SetAccessibleName(*bar, what + kind);
    // The range inside a scroll bar is exposed as a child of its own; it
    // reads the same.
    for (auto* child = bar->get_first_child(); child; child = child->get_next_sibling()) {
      SetAccessibleName(*child, what + kind);
    }
  }
}

void SetProgressValue(Gtk::Widget& widget, double fraction, const std::string& text) {
  gtk_accessible_update_property(AccessibleOf(widget), GTK_ACCESSIBLE_PROPERTY_VALUE_MIN, 0.0,
                                 GTK_ACCESSIBLE_PROPERTY_VALUE_MAX, 100.0, GTK_ACCESSIBLE_PROPERTY_VALUE_NOW,
                                 fraction * 100.0, GTK_ACCESSIBLE_PROPERTY_VALUE_TEXT, text.c_str(), -1);
}

}  // namespace korvela::toolkit
