#pragma once

#include <string>

namespace korvela::browser {

// The address the password dialog names for a challenge from `origin` (as
// the engine gives it, "https://host:443") while `page` is shown: the page's
// own address when the challenge is for the page being loaded (the same
// scheme, host and port, compared as parsed addresses, so a look-alike host
// such as "host.co" against "host.com" never passes), else the origin as a
// person reads it, without the scheme's default port.
std::string AuthenticationAddress(const std::string& origin, const std::string& page, bool page_is_loading);

}  // namespace korvela::browser
