// Which hosts are the vendor's: those under the registrable domain of the
// catalogue page the download came from, and those a pinned key vouches for.

#include <gtest/gtest.h>

#include <string>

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

TEST(VendorAddress, TheCataloguePagesDomainOrAPinnedKeysHosts) {
  KeyRing ring;
  ring.keys.push_back(
      PinnedKey{"DF9B9C49EAA9298432589D76DA87E80D6294BE9B", "Debian CD signing key", "Debian", {"debian.org"}, "", {}});
  struct Case {
    const char* address;
    const char* page;
    bool keys;
    bool vendor;
  };
  const Case cases[] = {
      {"https://cdimage.debian.org/debian-cd/SHA256SUMS", "https://www.debian.org/distrib/", false, true},
      {"https://www.linuxmint.com/sha256sum.txt", "https://www.linuxmint.com/download.php", false, true},
      {"https://mirror.example.net/linuxmint/sha256sum.txt", "https://www.linuxmint.com/download.php", false, false},
      {"https://linuxmint.com.evil.example/sha256sum.txt", "https://www.linuxmint.com/download.php", false, false},
      {"https://evil-linuxmint.com/sha256sum.txt", "https://www.linuxmint.com/download.php", false, false},
      {"https://other.github.io/SHA256SUMS", "https://vendor.github.io/download", false, false},
      {"https://127.0.0.1:9000/SHA256SUMS", "https://127.0.0.1:8000/download", false, true},
      {"https://localhost:9000/SHA256SUMS", "https://127.0.0.1:8000/download", false, false},
      // A pinned key's hosts are a vendor's, whatever page led there.
      {"https://cdimage.debian.org/SHA256SUMS", "https://www.linuxmint.com/", true, true},
      {"https://cdimage.debian.org/SHA256SUMS", "https://www.linuxmint.com/", false, false},
      {"https://cdimage.debian.org/SHA256SUMS", "", true, true},
      {"https://mirror.example.net/SHA256SUMS", "", true, false},
      {"", "https://www.debian.org/", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVendorAddress(c.address, c.page, c.keys ? &ring : nullptr), c.vendor)
        << c.address << " from " << c.page << (c.keys ? " with keys" : "");
  }
}

}  // namespace
}  // namespace korvela::verify
