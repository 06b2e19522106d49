#include "gtk_test_support.h"

// Xlib's macros clash with the C++ bindings, so its header comes last and
// lives in a file of its own.
#include <gdk/x11/gdkx.h>

namespace korvela::test {

unsigned long X11WindowId(Gtk::Window& window) { return gdk_x11_surface_get_xid(window.get_surface()->gobj()); }

}  // namespace korvela::test
