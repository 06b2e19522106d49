#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/cross_site_request.h"

namespace korvela::browser::engine {

// The session's cookies for `address` that a browser would send with a
// download asked for in `context` (a cookie's SameSite attribute decides),
// as lines of a Netscape cookie file for libcurl's cookie engine, handed to
// `done` on the GUI thread. Each keeps its domain, path, secure flag and
// expiry, so libcurl sends it only where the browser would.
void CookiesFor(WebKitNetworkSession* session, const std::string& address, CookieContext context,
                std::function<void(std::vector<std::string> cookies)> done);

// One SoupCookie as such a line.
std::string NetscapeCookieLine(SoupCookie* cookie);

// Whether two web addresses are of one site: the same scheme and the same
// registrable domain ("download.example.org" and "www.example.org"), or
// the same host where there is no such domain (an IP address, "localhost").
bool SameSiteAddresses(const std::string& a, const std::string& b);

}  // namespace korvela::browser::engine
