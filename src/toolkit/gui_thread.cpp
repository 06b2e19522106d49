#include "toolkit/gui_thread.h"

namespace korvela::toolkit {

void RunOnGuiThread(std::function<void()> task, int priority) {
  // An idle source may be added from any thread; g_main_context_invoke
  // would run the task on the calling thread whenever that thread owns the
  // context. The default priority is G_PRIORITY_DEFAULT because the
  // engine's events during a fast download would hold back idle-priority
  // tasks until it ends.
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

core::GuiPoster GuiThreadPoster(int priority) {
  return [priority](std::function<void()> task) { RunOnGuiThread(std::move(task), priority); };
}

}  // namespace korvela::toolkit
