#include "browser/loader_state.h"

namespace korvela::browser {

void LoaderState::Fail(const std::string& line) {
  error_text_ += line;
  error_text_ += '\n';
  phase_ = LoaderPhase::Failed;
}

void LoaderState::MarkInitialized() {
  if (phase_ == LoaderPhase::Pending) phase_ = LoaderPhase::Initialized;
}

}  // namespace korvela::browser
