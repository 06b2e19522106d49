#include "browser/loader_state.h"

namespace korvela::browser {

void LoaderState::Fail(const std::string& line) {
  error_text_ += line;
  error_text_ += '\n';
  phase_ = LoaderPhase::Failed;
}

void LoaderState::MarkInitialised() {
  if (phase_ == LoaderPhase::Pending) phase_ = LoaderPhase::Initialised;
}

}  // namespace korvela::browser
