#include "browser/authentication_address.h"

#include <gtest/gtest.h>

namespace korvela::browser {
namespace {

struct ChallengeCase {
  const char* origin;
  const char* shown;
};

class AuthenticationAddressTest : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(AuthenticationAddressTest, NamesTheOriginThatAsksAndNothingElse) {
  const auto& c = GetParam();
  EXPECT_EQ(AuthenticationAddress(c.origin), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthenticationAddressTest,
                         ::testing::Values(
                             // The scheme's default port is left out, any other is kept.
                             ChallengeCase{"https://www.debian.org:443", "https://www.debian.org"},
                             ChallengeCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
                             ChallengeCase{"https://host.example:8443", "https://host.example:8443"},
                             ChallengeCase{"http://host.example:80", "http://host.example"},
                             ChallengeCase{"https://[::1]:8443", "https://[::1]:8443"},
                             ChallengeCase{"https://WWW.Debian.ORG", "https://www.debian.org"},
                             // User info that poses as the host: the host is what shows.
                             ChallengeCase{"https://www.microsoft.com@evil.example/", "https://evil.example"},
                             ChallengeCase{"https://www.microsoft.com:443@evil.example:443", "https://evil.example"},
                             ChallengeCase{"https://user:pass@www.microsoft.com.evil.example:8443/x",
                                           "https://www.microsoft.com.evil.example:8443"},
                             // Path, query and fragment are no part of an origin.
                             ChallengeCase{"https://evil.example/www.microsoft.com/login?x=1#y",
                                           "https://evil.example"},
                             // No web address: the engine's text without user info.
                             ChallengeCase{"ftp://www.microsoft.com@evil.example/pub", "ftp://evil.example/pub"},
                             ChallengeCase{"ftp://files.example", "ftp://files.example"}, ChallengeCase{"", ""}));

}  // namespace
}  // namespace korvela::browser
