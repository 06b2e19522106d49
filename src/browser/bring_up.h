#pragma once

#include "browser/loader_state.h"

namespace korvela::browser {

// The main window's side of bringing the browser up: what the first showing
// and each tick of the retry timer do, given the loader's state.
class BringUpHost {
 public:
  virtual ~BringUpHost() = default;
  virtual void CreateBrowserInHost() = 0;
  virtual void ShowLoaderError(const std::string& text) = 0;
  virtual void SetRetryTimerEnabled(bool enabled) = 0;
};

// At the first showing: a failed loader shows its error text and nothing more
// happens; a ready one gets its browser at once; a pending one starts the
// retry timer.
void OnFirstShow(const LoaderStatus& loader, BringUpHost& host);

// One tick of the retry timer: the timer is stopped, then either the browser
// is created (and the timer stays off) or the timer is started again. A failed
// loader keeps the timer running without effect, as a pending one does.
void OnRetryTick(const LoaderStatus& loader, BringUpHost& host);

}  // namespace korvela::browser
