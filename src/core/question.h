#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvela::core {

// A question for the user with buttons of its own: (result, caption) pairs
// from left to right, the result of the default button (the one Enter
// presses) and the icon that sets its tone. Dismissing the question gives a
// result that is none of the buttons'.
struct Question {
  std::string title;
  std::string message;
  std::vector<std::pair<int, std::string>> buttons;
  int default_result = 0;
  std::string icon_name = "dialog-information";
};

}  // namespace korvela::core
