#pragma once

#include <string>
#include <vector>

namespace korvela::core {

// Who counts as the vendor of a download: the catalogue entry it came from,
// the hosts that serve that vendor's images, checksum lists and signatures,
// and the pages on which a checksum shown in the text is the vendor's word.
//
// Hosts are exact names, never domains: "cdimage.debian.org" is Debian's,
// "salsa.debian.org" (code that anyone can push to) is not, however both end.
// A name without a port matches the host on any port; "host:port" only on
// that port. Case and a final dot do not count.
//
// A page matches an address in the list when it has the same scheme, host
// and port and its path is the listed path or goes on below it: the listed
// "https://www.linuxmint.com/download.php" covers that page with any query,
// "https://www.debian.org/" the whole of that host.
struct VendorScope {
  std::string entry;  // the catalogue entry's address; empty for none
  std::vector<std::string> hosts;
  std::vector<std::string> pages;

  bool Empty() const { return entry.empty() && hosts.empty() && pages.empty(); }
};

// The host names of a list written as the build settings and the key
// descriptions write them: separated by commas or white space, lower case,
// without empty names or final dots.
std::vector<std::string> SplitHostList(const std::string& text);

// Whether `host_and_port` ("cdimage.debian.org", "127.0.0.1:8443") is one of
// `hosts`, by the rule above.
bool HostListed(const std::vector<std::string>& hosts, const std::string& host_and_port);

// Whether the host of `address` is one of `hosts`; false for anything that is
// not an absolute web address.
bool AddressOnListedHost(const std::vector<std::string>& hosts, const std::string& address);

// Whether `address` is one of `pages`, or below one, by the rule above.
bool PageListed(const std::vector<std::string>& pages, const std::string& address);

// The scope a catalogue entry has when nothing more is known of it: its own
// host and the pages under its own address.
VendorScope ScopeOfEntryAlone(const std::string& entry);

}  // namespace korvela::core
