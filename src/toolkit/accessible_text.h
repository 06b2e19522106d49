#pragma once

#include <optional>
#include <string>

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>

namespace korvela::toolkit {

// What assistive technologies read of a widget, in the toolkit's terms. The
// toolkit names a widget without a label of its own after its class, which
// says nothing to a listener, so every control that shows no text of its own
// gets one of these.

// The name a screen reader announces for the widget.
void SetAccessibleName(Gtk::Widget& widget, const std::string& name);
// The name, in place of what label relations the toolkit set up: a dialog's
// button is labelled by its caption label, which the toolkit reads twice.
void ReplaceAccessibleName(Gtk::Widget& widget, const std::string& name);
// A longer description, read after the name.
void SetAccessibleDescription(Gtk::Widget& widget, const std::string& description);
// The widget is named by the text of another one (an edit by its label).
void SetLabelledBy(Gtk::Widget& widget, Gtk::Widget& label);
// The widget's text is described by another one (a row by its details).
void SetDescribedBy(Gtk::Widget& widget, Gtk::Widget& description);
// The widget is left out of what assistive technologies read: a picture
// that repeats the text beside it, or a container that only lays out its
// children. Takes effect only before the widget is first shown.
void MakePresentational(Gtk::Widget& widget);
// Whether the widget (a category row) is unfolded; none for a row that
// cannot fold.
void SetExpandedState(Gtk::Widget& widget, std::optional<bool> expanded);
// Names the two scroll bars of a scrolled window after what they scroll.
void NameScrollBars(Gtk::ScrolledWindow& window, const std::string& what);
// The value of a progress bar, from 0 to 1, and its text.
void SetProgressValue(Gtk::Widget& widget, double fraction, const std::string& text);

}  // namespace korvela::toolkit
