#pragma once

#include <string>

namespace korvela::verify {

struct KeyRing;

// The part of a host name that one owner registered, by the public suffix
// list: "cdimage.debian.org" gives "debian.org", "a.example.co.uk"
// "example.co.uk". A host that has none (an IP address, a public suffix
// itself, a single label such as "localhost") stands for itself. Lower
// case, without a port or a final dot.
std::string RegistrableDomain(const std::string& host);

// Whether a published checksum that `address` served (the address after
// redirects) comes from the vendor: from a host under the registrable
// domain of `vendor_page` (the catalogue page the download came from), or
// from a host that one of the pinned keys vouches for. Anyone can publish
// a checksum beside a file of their own, so a match with one from anywhere
// else shows only that the file is what that host meant to serve.
bool IsVendorAddress(const std::string& address, const std::string& vendor_page, const KeyRing* keys);

}  // namespace korvela::verify
