#pragma once

#include <webkit/webkit.h>

#include <optional>

#include "browser/failed_load_page.h"

namespace korvela::browser::engine {

// What a load's error says about its cause; `tls` when the engine reported a
// certificate it does not trust for this load.
LoadFailure ClassifyLoadError(const GError* error, bool tls);

// Shows the program's own page in place of the one at `uri` that could not
// be loaded, as the view's content for that address (so Back and reload go
// to the address itself). The page's look follows the view's own colours,
// which follow the program's choice of look. Gives the texts shown, or
// nothing when the page is missing from the program's resources and the
// engine's own must do.
std::optional<FailedLoadTexts> ShowFailedLoadPage(WebKitWebView* view, const char* uri, const GError* error, bool tls);

}  // namespace korvela::browser::engine
