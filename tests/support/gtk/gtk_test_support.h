#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtkmm/window.h>

namespace korvela::test {

// Opens the display and readies the toolkit's C++ layer; called once by the
// test program's main().
void InitGtkForTests();

// Runs the default main context until pred() holds or the time is up; the
// result is pred()'s last answer.
bool SpinUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs the default main context for the given time.
void SpinFor(std::chrono::milliseconds duration);

// The widget's bounds in the coordinates of `relative_to`.
struct Bounds {
  int x, y, width, height;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};
Bounds BoundsIn(const Gtk::Widget& widget, const Gtk::Widget& relative_to);

// The clipboard's text as the widget's display holds it, read through the
// main loop; nothing when it holds no text.
std::optional<std::string> ReadClipboard(Gtk::Widget& widget);

// Runs xdotool with the arguments, reporting a failure to the running test.
bool Xdotool(const std::string& arguments);

// The X11 window id of a shown window, for xdotool.
unsigned long X11WindowId(Gtk::Window& window);

}  // namespace korvela::test
