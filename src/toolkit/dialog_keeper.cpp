#include "toolkit/dialog_keeper.h"

#include <glibmm/main.h>
#include <sigc++/adaptors/track_obj.h>

#include <algorithm>

namespace korvela::toolkit {

void DialogKeeper::Release(const Gtk::Window* dialog, std::function<void()> after) {
  // The main loop outlives this object, so the deferred call is tied to it.
  Glib::signal_idle().connect_once(sigc::track_obj(
      [this, dialog, after = std::move(after)] {
        std::erase_if(dialogs_, [dialog](const auto& owned) { return owned.get() == dialog; });
        if (after) after();
      },
      *this));
}

}  // namespace korvela::toolkit
