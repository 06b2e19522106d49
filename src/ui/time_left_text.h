#pragma once

#include <chrono>
#include <string>

namespace korvela::ui {

// "45 s left", "3 min 5 s left", "2 h 10 min left": how long a download or
// a write still needs, as the windows show it.
std::string TimeLeftText(std::chrono::seconds left);

}  // namespace korvela::ui
