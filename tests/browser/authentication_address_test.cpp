#include "browser/authentication_address.h"

#include <gtest/gtest.h>

namespace korvela::browser {
namespace {

struct ChallengeCase {
  const char* origin;
  const char* page;
  bool loading;
  const char* shown;
};

class AuthenticationAddressTest : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(AuthenticationAddressTest, NamesThePageOnlyWhenTheChallengeIsItsOwn) {
  const auto& c = GetParam();
  EXPECT_EQ(AuthenticationAddress(c.origin, c.page, c.loading), c.shown);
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
}  // namespace korvela::browser
