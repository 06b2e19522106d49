#pragma once

#include <string>

namespace korvela::browser {

// The address the password dialog names for a challenge from `origin` (as
// the engine gives it, "https://host:443"): the origin as a person reads it,
// scheme, host and the port unless it is the scheme's default, and nothing
// else. A page's address is never shown: its user info can pose as the host
// ("https://www.microsoft.com@evil.example/" is evil.example), and its path
// can name any other site. An origin that is no web address is shown
// without whatever precedes an "@" in it.
std::string AuthenticationAddress(const std::string& origin);

}  // namespace korvela::browser
