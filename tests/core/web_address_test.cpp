#include "core/web_address.h"

#include <gtest/gtest.h>

#include "browser/authentication_address.h"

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

struct ChallengeCase {
  const char* origin;
  const char* page;
  bool loading;
  const char* shown;
};

class AuthenticationAddressTest : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(AuthenticationAddressTest, NamesThePageOnlyWhenTheChallengeIsItsOwn) {
  const auto& c = GetParam();
  EXPECT_EQ(browser::AuthenticationAddress(c.origin, c.page, c.loading), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthenticationAddressTest,
    ::testing::Values(
        // The page being loaded asks: its own address.
        ChallengeCase{"https://www.debian.org:443", "https://www.debian.org/", true, "https://www.debian.org/"},
        ChallengeCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080/private/", true,
                      "http://127.0.0.1:8080/private/"},
        // A look-alike: the string prefix matches, the host does not.
        ChallengeCase{"https://host.co:443", "https://host.com/login", true, "https://host.co"},
        ChallengeCase{"https://host.co:443", "https://host.co.evil.example/", true, "https://host.co"},
        // Another port or scheme on the same host is another origin.
        ChallengeCase{"https://host.example:8443", "https://host.example/", true, "https://host.example:8443"},
        ChallengeCase{"http://host.example:80", "https://host.example/", true, "http://host.example"},
        // A resource of a page already shown.
        ChallengeCase{"https://www.debian.org:443", "https://www.debian.org/", false, "https://www.debian.org"},
        ChallengeCase{"https://cdn.example:443", "", true, "https://cdn.example"}));

}  // namespace
}  // namespace korvela::core
