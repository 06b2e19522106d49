#pragma once

#include <optional>
#include <string>

namespace korvela::core {

// The scheme of an address in lower case ("https"), or empty when it has none.
std::string AddressScheme(const std::string& address);

// An http or https address with a host: the only kind the program opens on
// anyone's behalf or saves as a download. Local files, scripts and inline
// data never qualify.
bool IsWebAddress(const std::string& address);

// Scheme, host and port of a web address, with the scheme's default port
// filled in (80 for http, 443 for https) and the host in lower case.
struct WebOrigin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const WebOrigin&) const = default;
};
std::optional<WebOrigin> OriginOf(const std::string& address);

// "https://host" or "http://host:8080": the origin as a person reads it,
// without the scheme's default port.
std::string OriginText(const WebOrigin& origin);

}  // namespace korvela::core
