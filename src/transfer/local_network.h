#pragma once

#include <string>

namespace korvela::transfer {

// Whether a host is this computer or the user's own network: "localhost"
// and the names under it, and loopback, private, shared (carrier-grade
// NAT), link-local, unique-local and unspecified IP addresses, in every
// form the system's resolver reads as one ("127.1", "0x7f000001",
// "2130706433", "::ffff:10.0.0.1"). `host` is as an address writes it,
// brackets or not. Names are not resolved here.
bool IsLocalNetworkHost(std::string host);

// The same for the host of a web address; false for anything that is not
// one.
bool IsLocalNetworkAddress(const std::string& address);

}  // namespace korvela::transfer
