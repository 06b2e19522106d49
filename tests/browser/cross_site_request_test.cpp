// What a download request says about its page: the Referer under the
// default policy, and which SameSite cookies go with it.

#include "browser/cross_site_request.h"

#include <gtest/gtest.h>

namespace korvela::browser {
namespace {

struct ReferrerCase {
  const char* label;
  std::string source;
  std::string target;
  std::string referrer;
};
void PrintTo(const ReferrerCase& c, std::ostream* out) { *out << c.label; }

class ReferrerTest : public ::testing::TestWithParam<ReferrerCase> {};

TEST_P(ReferrerTest, IsWhatTheDefaultPolicySends) {
  EXPECT_EQ(ReferrerFor(GetParam().source, GetParam().target), GetParam().referrer);
}

const std::string kLong = "https://vendor.example/download?" + std::string(4100, 'q');

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferrerTest,
    ::testing::Values(
        ReferrerCase{"same_origin_gets_the_whole_address", "https://vendor.example/get/?os=linux",
                     "https://vendor.example/files/x.iso", "https://vendor.example/get/?os=linux"},
        ReferrerCase{"without_user_password_and_fragment", "https://me:secret@vendor.example/get/#top",
                     "https://vendor.example/files/x.iso", "https://vendor.example/get/"},
        ReferrerCase{"default_port_is_the_same_origin", "https://vendor.example:443/get/",
                     "https://VENDOR.example/x.iso", "https://vendor.example/get/"},
        ReferrerCase{"another_host_gets_the_origin", "https://vendor.example/get/?os=linux",
                     "https://mirror.example/x.iso", "https://vendor.example/"},
        ReferrerCase{"another_host_of_the_same_site_is_another_origin", "https://www.vendor.example/get/",
                     "https://download.vendor.example/x.iso", "https://www.vendor.example/"},
        ReferrerCase{"another_port_gets_the_origin_with_its_port", "http://127.0.0.1:8080/get/",
                     "http://127.0.0.1:9090/x.iso", "http://127.0.0.1:8080/"},
        ReferrerCase{"http_to_https_gets_the_origin", "http://vendor.example/get/", "https://vendor.example/x.iso",
                     "http://vendor.example/"},
        ReferrerCase{"https_to_http_gets_nothing", "https://vendor.example/get/", "http://mirror.example/x.iso", ""},
        ReferrerCase{"https_to_http_on_its_own_host_gets_nothing", "https://vendor.example/get/",
                     "http://vendor.example/x.iso", ""},
        ReferrerCase{"http_to_http_elsewhere_gets_the_origin", "http://vendor.example/get/",
                     "http://mirror.example/x.iso", "http://vendor.example/"},
        ReferrerCase{"an_origin_stays_an_origin_on_the_next_hop", "https://vendor.example/",
                     "https://vendor.example/x.iso", "https://vendor.example/"},
        ReferrerCase{"a_very_long_address_is_cut_to_its_origin", kLong, "https://vendor.example/x.iso",
                     "https://vendor.example/"},
        ReferrerCase{"no_page_no_referrer", "", "https://vendor.example/x.iso", ""},
        ReferrerCase{"a_page_that_is_not_on_the_web_says_nothing", "about:blank", "https://vendor.example/x.iso", ""},
        ReferrerCase{"a_local_file_says_nothing", "file:///home/me/page.html", "https://vendor.example/x.iso", ""}),
    [](const ::testing::TestParamInfo<ReferrerCase>& param_info) { return std::string(param_info.param.label); });

TEST(ReferrerAcrossRedirects, WhatWasCutStaysCut) {
  // The page, then a redirect to a mirror, then back to the page's host:
  // the origin alone there, as the hop before had it.
  std::string referrer = "https://vendor.example/get/?os=linux";
  for (const char* hop : {"https://mirror.example/x.iso", "https://vendor.example/x.iso"}) {
    referrer = ReferrerFor(referrer, hop);
  }
  EXPECT_EQ(referrer, "https://vendor.example/");
  // Once past plain HTTP, nothing at all.
  referrer = "https://vendor.example/get/";
  for (const char* hop : {"http://mirror.example/x.iso", "https://vendor.example/x.iso"}) {
    referrer = ReferrerFor(referrer, hop);
  }
  EXPECT_EQ(referrer, "");
}

TEST(SameSiteCookies, GoWhereABrowserSendsThem) {
  struct Row {
    CookieContext context;
    bool strict, lax, none;
  };
  const Row rows[] = {
      {{true, true}, true, true, true},      // the page's own site
      {{true, false}, true, true, true},     // a frame of the page's site
      {{false, true}, false, true, true},    // another site, the page itself goes there
      {{false, false}, false, false, true},  // another site, in a frame
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "same site " << row.context.same_site << ", top level "
                                    << row.context.top_level_get);
    EXPECT_EQ(SendsCookie(SameSite::Strict, row.context), row.strict);
    EXPECT_EQ(SendsCookie(SameSite::Lax, row.context), row.lax);
    EXPECT_EQ(SendsCookie(SameSite::None, row.context), row.none);
  }
}

}  // namespace
}  // namespace korvela::browser
