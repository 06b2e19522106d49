#pragma once

#include <functional>

namespace korvela::ui {

// Runs `task` on the GUI thread, later, from any thread: an idle source on
// the default main context. The task must check for itself that what it
// touches still exists.
void RunOnGuiThread(std::function<void()> task);

}  // namespace korvela::ui
