#pragma once

#include <string>

namespace korvela::browser {

// What a download request tells the servers it reaches about the page it
// came from, by the rules a browser follows by default, so the program's own
// requests say no more than the engine's would.

// The Referer for a request of `target` whose referrer is `source` (the
// page's address, or the Referer of the hop before, when a redirect led
// here), under the default policy, strict-origin-when-cross-origin: the
// whole address (without user name, password and fragment) to the page's
// own origin, the origin alone ("https://host/") to another, and nothing
// from HTTPS to plain HTTP or from an address that is not a web address.
// Empty for no Referer. Following a chain of redirects, each hop's source
// is the Referer of the hop before, so what was cut stays cut.
std::string ReferrerFor(const std::string& source, const std::string& target);

// A cookie's SameSite attribute.
enum class SameSite { None, Lax, Strict };

// How the download was asked for, as far as cookies care.
struct CookieContext {
  // The download's site (scheme and registrable domain) is the page's, or
  // nobody's page asked for it (the user's own choice of address).
  bool same_site = true;
  // The download replaces the page (a navigation of the top frame, not of
  // a frame inside it) with a safe method (GET).
  bool top_level_get = true;
};

// Whether a browser sends a cookie with this attribute: Strict only
// same-site, Lax also with a cross-site navigation of the top frame, None
// always (its domain, path and secure flag still apply).
bool SendsCookie(SameSite same_site, const CookieContext& context);

}  // namespace korvela::browser
