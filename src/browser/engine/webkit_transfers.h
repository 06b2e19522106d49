#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

#include "transfer/transfer_manager.h"

namespace korvela::browser::engine {

// The session's cookies for `address`, as lines of a Netscape cookie file
// for libcurl's cookie engine, handed to `done` on the GUI thread. Each
// keeps its domain, path, secure flag and expiry, so libcurl sends it only
// where the browser would.
void CookiesFor(WebKitNetworkSession* session, const std::string& address,
                std::function<void(std::vector<std::string> cookies)> done);

// One SoupCookie as such a line.
std::string NetscapeCookieLine(SoupCookie* cookie);

}  // namespace korvela::browser::engine
