#include "browser/bring_up.h"

namespace korvela::browser {

void OnFirstShow(const LoaderStatus& loader, BringUpHost& host) {
  if (loader.Failed()) {
    host.ShowLoaderError(loader.ErrorText());
  } else if (loader.Initialized()) {
    host.CreateBrowserInHost();
  } else {
    host.SetRetryTimerEnabled(true);
  }
}

void OnRetryTick(const LoaderStatus& loader, BringUpHost& host) {
  host.SetRetryTimerEnabled(false);
  if (loader.Initialized()) {
    host.CreateBrowserInHost();
  } else {
    host.SetRetryTimerEnabled(true);
  }
}

}  // namespace korvela::browser
