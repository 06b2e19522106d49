#pragma once

#include <glib.h>

#include <functional>

#include "core/gui_poster.h"

namespace korvela::toolkit {

// Runs `task` on the GUI thread, later, from any thread: an idle source on
// the default main context. The task must check for itself that what it
// touches still exists. Work that can wait until the window has nothing
// else to do passes G_PRIORITY_DEFAULT_IDLE.
void RunOnGuiThread(std::function<void()> task, int priority = G_PRIORITY_DEFAULT);

// RunOnGuiThread as the core::GuiPoster that headless code takes.
core::GuiPoster GuiThreadPoster(int priority = G_PRIORITY_DEFAULT);

}  // namespace korvela::toolkit
