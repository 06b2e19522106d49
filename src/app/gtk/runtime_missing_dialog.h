#pragma once

#include <string>

#include "browser/gtk/engine_loader.h"

namespace korvela::app {

// A message box with one button, shown before the application's own
// start-up; it returns once the user has closed it.
void ShowMessageBeforeStart(const std::string& caption, const std::string& text);

// Tells the user, before any window of ours exists, that the web engine is
// missing, then opens the runtime page with the default browser.
class RuntimeMissingDialog final : public browser::RuntimeMissingPrompt {
 public:
  void ShowRuntimeMissingMessage() override;
  bool OpenRuntimePage(const std::string& uri) override;
};

}  // namespace korvela::app
