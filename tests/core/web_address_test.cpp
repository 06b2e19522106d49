#include "core/web_address.h"

#include <gtest/gtest.h>

namespace korvela::core {
namespace {

struct AddressCase {
  const char* address;
  bool web;
  const char* origin;  // as OriginText gives it, "" when there is none
};

class WebAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WebAddressTest, OnlyHttpAndHttpsWithAHostAreWebAddresses) {
  const auto& c = GetParam();
  EXPECT_EQ(IsWebAddress(c.address), c.web) << c.address;
  const auto origin = OriginOf(c.address);
  EXPECT_EQ(origin ? OriginText(*origin) : std::string(), c.origin) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebAddressTest,
    ::testing::Values(AddressCase{"https://www.debian.org/", true, "https://www.debian.org"},
                      AddressCase{"HTTPS://WWW.Debian.ORG:443/x", true, "https://www.debian.org"},
                      AddressCase{"http://127.0.0.1:8080/a?b#c", true, "http://127.0.0.1:8080"},
                      AddressCase{"http://user:pw@host.example:80/", true, "http://host.example"},
                      AddressCase{"https://[::1]:8443/", true, "https://[::1]:8443"},
                      AddressCase{"file:///usr/bin/false", false, ""}, AddressCase{"file:///dev/zero", false, ""},
                      AddressCase{"data:text/html,<b>x</b>", false, ""}, AddressCase{"javascript:alert(1)", false, ""},
                      AddressCase{"blob:https://a.example/1", false, ""}, AddressCase{"about:blank", false, ""},
                      AddressCase{"https:///nohost", false, ""}, AddressCase{"https:relative", false, ""},
                      AddressCase{"https://host:99999/", false, ""}, AddressCase{"https://host:12ab/", false, ""},
                      AddressCase{"", false, ""}, AddressCase{"https://host/with space", false, "https://host"},
                      AddressCase{"ftp://ftp.example/", false, ""}, AddressCase{"https://host:0/", false, ""},
                      AddressCase{"https://host/100%/x", true, "https://host"},
                      AddressCase{" https://host/", false, ""}, AddressCase{"http://[::1/", false, ""}));

TEST(WebOrigin, LookAlikeHostsAndOtherPortsAreOtherOrigins) {
  EXPECT_EQ(OriginOf("https://host.co/"), OriginOf("https://HOST.co:443/page"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("https://host.com/"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("https://host.co.evil.example/"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("http://host.co/"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("https://host.co:8443/"));
}

TEST(AddressParts, ThePartsAreAsWrittenAndTheHostInLowerCase) {
  const auto parts = ParseAddress("HTTPS://Mirror.Example:8443/pub/My%20Image.iso?x=1#top");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "mirror.example");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_EQ(parts->path, "/pub/My%20Image.iso");
  EXPECT_EQ(parts->query, "x=1");
  EXPECT_EQ(parts->fragment, "top");
  EXPECT_EQ(ParseAddress("https://host/")->port, -1);
  EXPECT_FALSE(ParseAddress("https://host/")->query);
  EXPECT_FALSE(ParseAddress("relative/path"));
  EXPECT_FALSE(ParseAddress(""));
}

struct HostCase {
  const char* address;
  const char* host_and_port;
};

TEST(AddressParts, HostAndPortNamesThePortOnlyWhenTheAddressDoes) {
  for (const auto& c :
       {HostCase{"https://Host.Example/x", "host.example"},
        HostCase{"https://host.example:8443/x", "host.example:8443"},
        HostCase{"https://user:pw@host.example/", "host.example"}, HostCase{"https://[::1]:8443/", "[::1]:8443"},
        HostCase{"https://[::1]/", "[::1]"}, HostCase{"file:///etc/passwd", ""}, HostCase{"not an address", ""}}) {
    EXPECT_EQ(HostAndPort(c.address), c.host_and_port) << c.address;
  }
}

TEST(AddressParts, HostWithoutPortTakesOffOnlyThePortAndTheBrackets) {
  for (const auto& c :
       {HostCase{"debian.org", "debian.org"}, HostCase{"debian.org:443", "debian.org"}, HostCase{"[::1]:8443", "::1"},
        HostCase{"[::1]", "::1"}, HostCase{"::1", "::1"}, HostCase{"[::1", "[::1"},
        HostCase{"Host.Example", "Host.Example"}, HostCase{"a/b:1", "a/b:1"}, HostCase{"", ""}}) {
    EXPECT_EQ(HostWithoutPort(c.address), c.host_and_port) << c.address;
  }
}

struct ResolveCase {
  const char* base;
  const char* reference;
  const char* resolved;
};

TEST(AddressParts, ReferencesResolveAgainstTheirPage) {
  for (const auto& c : {
           ResolveCase{"https://h.example/pub/iso/page.html?x", "SHA256SUMS", "https://h.example/pub/iso/SHA256SUMS"},
           ResolveCase{"https://h.example/pub/iso/", "../SHA256SUMS#f", "https://h.example/pub/SHA256SUMS#f"},
           ResolveCase{"https://h.example/a/b", "/root.txt", "https://h.example/root.txt"},
           ResolveCase{"https://h.example/a/b", "//other.example/x", "https://other.example/x"},
           ResolveCase{"https://h.example/a/b", "https://o.example/z?q", "https://o.example/z?q"},
           ResolveCase{"https://h.example/a/b", "?q=1", "https://h.example/a/b?q=1"},
           // An empty reference is the page itself without its fragment.
           ResolveCase{"https://h.example/a/b?q#f", "", "https://h.example/a/b?q"},
           ResolveCase{"https://h.example/a/b.iso?q", "./", "https://h.example/a/"},
           ResolveCase{"not a base", "x", ""},
           ResolveCase{"https://h.example/a/", "https://bad:port/", ""},
       }) {
    EXPECT_EQ(ResolveAddress(c.base, c.reference), c.resolved) << c.base << " + " << c.reference;
  }
}

TEST(AddressParts, UserInfoIsTakenOutAndNothingElseChanges) {
  EXPECT_EQ(AddressWithoutUserInfo("https://someone:hunter2@h.example:8443/pub/a.iso?x#y"),
            "https://h.example:8443/pub/a.iso?x#y");
  EXPECT_EQ(AddressWithoutUserInfo("http://someone@127.0.0.1/a"), "http://127.0.0.1/a");
  // Without user info the address is left exactly as it came.
  EXPECT_EQ(AddressWithoutUserInfo("https://H.example"), "https://H.example");
  EXPECT_EQ(AddressWithoutUserInfo("https://h.example/a b"), "https://h.example/a b");
  EXPECT_EQ(AddressWithoutUserInfo("not an address"), "not an address");
}

struct FileNameCase {
  const char* address;
  const char* name;
};

TEST(AddressParts, TheFileNameIsTheLastSegmentDecoded) {
  for (const auto& c : {FileNameCase{"https://v.example/a%20b/my%20image.iso?x=1", "my image.iso"},
                        FileNameCase{"https://v.example/get/", ""}, FileNameCase{"https://v.example", ""},
                        FileNameCase{"https://v.example/SHA256SUMS#part", "SHA256SUMS"},
                        FileNameCase{"https://v.example/100%.iso", "100%.iso"},
                        // Decoded, these would name a path or end at a NUL.
                        FileNameCase{"https://v.example/a%2Fb.iso", "a%2Fb.iso"},
                        FileNameCase{"https://v.example/a%00b.iso", "a%00b.iso"},
                        FileNameCase{"blob:https://a.example/4f1c", "4f1c"}, FileNameCase{"relative/name.iso", ""}}) {
    EXPECT_EQ(AddressFileName(c.address), c.name) << c.address;
  }
}

}  // namespace
}  // namespace korvela::core
