#include "app/gtk/resources.h"

#include <gio/gio.h>

extern "C" void korvela_register_resource();

namespace korvela::app {

void RegisterResources() {
  static bool registered = false;
  if (registered) return;
  korvela_register_resource();
  registered = true;
}

}  // namespace korvela::app
