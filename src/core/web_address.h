#pragma once

#include <optional>
#include <string>

namespace korvela::core {

// Every address the program reads is taken apart here, by GLib's GUri
// (RFC 3986, the parts kept as they are written). A stray "%" that starts no
// escape is read as a literal percent sign, as browsers read it.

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

// The parts of an absolute address of any scheme. Path, query and fragment
// are as written (still percent-encoded); the host is in lower case, an IPv6
// literal without its brackets, empty when the address has no authority.
struct AddressParts {
  std::string scheme;
  std::string host;
  int port = -1;  // as written; -1 when the address names none
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
std::optional<AddressParts> ParseAddress(const std::string& address);

// The host of an address, then ":" and the port when the address names one
// ("host.example", "[::1]:8443"); lower case, empty when it has no host.
std::string HostAndPort(const std::string& address);

// The host alone of "host", "host:port" or "[v6]:port" (an IPv6 literal
// without brackets). Text that is not of that shape comes back unchanged.
std::string HostWithoutPort(const std::string& host_and_port);

// `reference` (absolute or relative, as a link on the page at `base` gives
// it) made absolute against `base`, fragment kept; empty when either does
// not parse.
std::string ResolveAddress(const std::string& base, const std::string& reference);

// The address without its user name, password and other user info (as GUri
// writes it back). One that has no user info, or does not parse, comes back
// unchanged.
std::string AddressWithoutUserInfo(const std::string& address);

// The address as a Referer names it: without user info and fragment, and
// without the scheme's default port. Empty when it does not parse.
std::string AddressForReferrer(const std::string& address);

// The file name of an address: the last segment of its path (query and
// fragment left out), percent-decoded. Empty when the path is empty or ends
// in "/", or the address does not parse. A segment whose escapes would
// decode to a NUL or a "/" is given as written, so the name never names a
// path or ends early.
std::string AddressFileName(const std::string& address);

}  // namespace korvela::core
