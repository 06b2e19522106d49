#pragma once

#include <functional>

namespace korvela::core {

// Hands a task to the GUI thread, to run there later; callable from any
// thread. Headless code takes one by value and never knows the toolkit: the
// program passes toolkit::GuiThreadPoster() (toolkit/gui_thread.h), tests a
// queue they run themselves. The task must check for itself that what it
// touches still exists (core::ReceiverGuard).
using GuiPoster = std::function<void(std::function<void()> task)>;

}  // namespace korvela::core
