#pragma once

#include <string>
#include <vector>

#include "core/desktop.h"

namespace korvela::test {

// Records the addresses and messages the program hands to the desktop.
class FakeDesktop final : public core::Desktop {
 public:
  bool OpenUri(const std::string& uri) override {
    opened.push_back(uri);
    return accept_uris;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }

  bool accept_uris = true;
  std::vector<std::string> opened;
  std::vector<std::string> messages;
};

}  // namespace korvela::test
