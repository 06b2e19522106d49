// Which hosts are the vendor's: the exact hosts of the catalogue entry the
// download came from, and those of a pinned key that vouches for it; and
// the registrable domain of a host, by the public suffix list.

#include <gtest/gtest.h>

#include <string>

#include "core/vendor_scope.h"
#include "verify/pinned_keys.h"
#include "verify/vendor_hosts.h"

namespace korvela::verify {
namespace {

TEST(RegistrableDomain, FollowsThePublicSuffixList) {
  const std::pair<const char*, const char*> cases[] = {
      {"cdimage.debian.org", "debian.org"},
      {"CDImage.Debian.ORG.", "debian.org"},
      {"download.fedoraproject.org:443", "fedoraproject.org"},
      {"a.mirror.example.co.uk", "example.co.uk"},
      {"releases.ubuntu.com", "ubuntu.com"},
      // github.io is a public suffix: each of its sites is someone else's.
      {"vendor.github.io", "vendor.github.io"},
      {"github.io", "github.io"},
      // Hosts without a registrable part stand for themselves.
      {"localhost", "localhost"},
      {"localhost:8443", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:443", "[::1]"},
      {"", ""},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(RegistrableDomain(host), domain) << host;
}

// The vendor's hosts are exact names: a host under the same domain that
// anyone can publish on (code hosting, a forum, a wiki) is not the vendor's.
TEST(VendorHostList, MatchesExactHostsOnly) {
  const std::vector<std::string> debian = core::SplitHostList("www.debian.org, cdimage.debian.org get.debian.org");
  const std::vector<std::string> loopback = {"127.0.0.1:8443", "localhost"};
  struct Case {
    const std::vector<std::string>* hosts;
    const char* address;
    bool listed;
  };
  const Case cases[] = {
      {&debian, "https://cdimage.debian.org/debian-cd/SHA256SUMS", true},
      {&debian, "https://CDImage.Debian.ORG./debian-cd/SHA256SUMS", true},
      {&debian, "https://cdimage.debian.org:8443/SHA256SUMS", true},
      {&debian, "https://salsa.debian.org/user/project/-/raw/main/SHA256SUMS", false},
      {&debian, "https://wiki.debian.org/SHA256SUMS", false},
      {&debian, "https://debian.org/SHA256SUMS", false},
      {&debian, "https://cdimage.debian.org.evil.example/SHA256SUMS", false},
      {&debian, "https://evil-cdimage.debian.org/SHA256SUMS", false},
      {&debian, "file:///cdimage.debian.org/SHA256SUMS", false},
      {&debian, "", false},
      // A listed port is that port alone.
      {&loopback, "https://127.0.0.1:8443/SHA256SUMS", true},
      {&loopback, "https://127.0.0.1:9000/SHA256SUMS", false},
      {&loopback, "https://localhost:9000/SHA256SUMS", true},
      {&loopback, "https://127.0.0.2:8443/SHA256SUMS", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::AddressOnListedHost(*c.hosts, c.address), c.listed) << c.address;
  EXPECT_EQ(core::SplitHostList(" A.example., b.example,,a.example\tc.example "),
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
}

TEST(VendorPages, AreTheListedPagesAndWhatIsBelowThem) {
  const std::vector<std::string> pages = {"https://www.linuxmint.com/download.php",
                                          "https://www.linuxmint.com/edition/", "https://get.opensuse.org/"};
  const std::pair<const char*, bool> cases[] = {
      {"https://www.linuxmint.com/download.php", true},
      {"https://www.linuxmint.com/download.php?edition=cinnamon", true},
      {"https://www.linuxmint.com/edition/cinnamon.php", true},
      {"https://www.linuxmint.com/download.phpx", false},
      {"https://www.linuxmint.com/", false},
      {"https://forums.linuxmint.com/viewtopic.php?t=1", false},
      {"http://www.linuxmint.com/download.php", false},
      {"https://www.linuxmint.com:8443/download.php", false},
      {"https://get.opensuse.org/tumbleweed/", true},
      {"https://en.opensuse.org/Tumbleweed", false},
      {"not an address", false},
  };
  for (const auto& [address, listed] : cases) EXPECT_EQ(core::PageListed(pages, address), listed) << address;
}

// Every hop counts: the vendor's address that redirects elsewhere, and
// anyone's address that redirects to the vendor, are both someone else's.
TEST(VendorAnswer, EveryHopMustBeTheVendors) {
  const std::vector<std::string> hosts = {"cdimage.debian.org", "get.debian.org"};
  struct Case {
    std::vector<std::string> hops;
    bool vendor;
  };
  const Case cases[] = {
      {{"https://cdimage.debian.org/SHA256SUMS"}, true},
      {{"https://get.debian.org/SHA256SUMS", "https://cdimage.debian.org/SHA256SUMS"}, true},
      {{"https://evil.example/x.iso.sha256", "https://cdimage.debian.org/SHA256SUMS"}, false},
      {{"https://cdimage.debian.org/SHA256SUMS", "https://mirror.example/SHA256SUMS"}, false},
      {{"https://get.debian.org/a", "https://evil.example/b", "https://cdimage.debian.org/c"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnsweredByVendor(c.hops, hosts), c.vendor) << c.hops.size() << " hops";
}

// A pinned key vouches for a download only through its own exact hosts.
TEST(VendorKeys, AKeyVouchesForItsOwnHostsAlone) {
  KeyRing ring;
  ring.keys.push_back(PinnedKey{"DF9B9C49EAA9298432589D76DA87E80D6294BE9B",
                                "Debian CD signing key",
                                "Debian",
                                {"www.debian.org", "cdimage.debian.org"},
                                "",
                                {}});
  EXPECT_EQ(VendorKeys(ring, {"www.debian.org", ""}).size(), 1u);
  EXPECT_EQ(VendorKeys(ring, {"www.debian.org", "cdimage.debian.org"}).size(), 1u);
  EXPECT_TRUE(VendorKeys(ring, {"salsa.debian.org"}).empty());
  EXPECT_TRUE(VendorKeys(ring, {"debian.org"}).empty());
  const auto hosts = VendorHosts(core::ScopeOfEntryAlone("https://www.linuxmint.com/download.php"),
                                 VendorKeys(ring, {"cdimage.debian.org"}));
  EXPECT_EQ(hosts, (std::vector<std::string>{"www.linuxmint.com", "www.debian.org", "cdimage.debian.org"}));
}

}  // namespace
}  // namespace korvela::verify
