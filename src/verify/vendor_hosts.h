#pragma once

#include <string>
#include <vector>

#include "core/vendor_scope.h"

namespace korvela::verify {

struct KeyRing;
struct PinnedKey;

// The part of a host name that one owner registered, by the public suffix
// list: "cdimage.debian.org" gives "debian.org", "a.example.co.uk"
// "example.co.uk". A host that has none (an IP address, a public suffix
// itself, a single label such as "localhost") stands for itself. Lower
// case, without a port or a final dot.
std::string RegistrableDomain(const std::string& host);

// The pinned keys that vouch for a download whose vendor is known by
// `download_hosts` (the download page's host and the host the page linked):
// those that list one of them. A key vouches only for its own vendor.
std::vector<const PinnedKey*> VendorKeys(const KeyRing& keys, const std::vector<std::string>& download_hosts);

// The hosts that are the vendor's for one download: the catalogue entry's
// (scope.hosts) and those of the keys that vouch for it.
std::vector<std::string> VendorHosts(const core::VendorScope& scope, const std::vector<const PinnedKey*>& vendor_keys);

// Whether an answer is the vendor's: it passed only through the vendor's
// hosts, from the address asked for over every redirect to the one that
// answered. A redirect through anyone else's host could have sent it
// anywhere, so one such hop is enough to make it someone else's. Empty
// `hops` are no one's.
bool AnsweredByVendor(const std::vector<std::string>& hops, const std::vector<std::string>& vendor_hosts);

}  // namespace korvela::verify
