#pragma once

#include "browser/engine_loader.h"

namespace korvela::app {

// Tells the user, before any window of ours exists, that the web engine is
// missing, then opens the runtime page with the default browser.
class RuntimeMissingDialog final : public browser::RuntimeMissingPrompt {
 public:
  void ShowRuntimeMissingMessage() override;
  bool OpenRuntimePage(const std::string& uri) override;
};

}  // namespace korvela::app
