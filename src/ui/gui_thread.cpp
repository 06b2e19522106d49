#include "ui/gui_thread.h"

#include <glib.h>

namespace korvela::ui {

void RunOnGuiThread(std::function<void()> task) {
  // An idle source may be added from any thread; g_main_context_invoke
  // would run the task on the calling thread whenever that thread owns the
  // context. Default priority: the engine's events during a fast download
  // would otherwise hold back idle-priority tasks until it ends.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace korvela::ui
