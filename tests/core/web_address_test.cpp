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
                      AddressCase{"ftp://ftp.example/", false, ""}));

TEST(WebOrigin, LookAlikeHostsAndOtherPortsAreOtherOrigins) {
  EXPECT_EQ(OriginOf("https://host.co/"), OriginOf("https://HOST.co:443/page"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("https://host.com/"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("https://host.co.evil.example/"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("http://host.co/"));
  EXPECT_NE(OriginOf("https://host.co"), OriginOf("https://host.co:8443/"));
}

}  // namespace
}  // namespace korvela::core
