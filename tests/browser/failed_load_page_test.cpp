// The page shown for a load that failed: its words for each cause, and that
// nothing of the failed address or the server's words becomes markup.

#include "browser/failed_load_page.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvela::browser {
namespace {

struct CauseCase {
  LoadFailure failure;
  const char* title;
  const char* cause_holds;
};

class FailedLoadTextsTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailedLoadTextsTest, TitleNamesTheHostAndTheCauseIsPlain) {
  const auto& c = GetParam();
  const auto texts = DescribeFailedLoad(c.failure, "https://www.linuxmint.com:8443/download.php?x=1", "engine words");
  EXPECT_EQ(texts.title, c.title);
  EXPECT_NE(texts.cause.find(c.cause_holds), std::string::npos) << texts.cause;
  EXPECT_FALSE(texts.advice.empty());
  EXPECT_EQ(texts.address, "https://www.linuxmint.com:8443/download.php?x=1");
  // Nothing offers a way past a certificate that is not trusted.
  for (const auto& text : {texts.title, texts.cause, texts.advice}) {
    EXPECT_EQ(text.find("anyway"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedLoadTextsTest,
    ::testing::Values(CauseCase{LoadFailure::NoSuchHost, "No connection to www.linuxmint.com", "could not be found"},
                      CauseCase{LoadFailure::Refused, "No connection to www.linuxmint.com", "refused"},
                      CauseCase{LoadFailure::Reset, "No connection to www.linuxmint.com", "broken off"},
                      CauseCase{LoadFailure::Tls, "No secure connection to www.linuxmint.com", "certificate"},
                      CauseCase{LoadFailure::Timeout, "No connection to www.linuxmint.com", "too long"},
                      CauseCase{LoadFailure::Other, "No connection to www.linuxmint.com", "engine words."}));

TEST(FailedLoadTexts, TheAddressShownHoldsNoPassword) {
  const auto texts = DescribeFailedLoad(LoadFailure::Refused, "http://user:secret@127.0.0.1:9/x", "");
  EXPECT_EQ(texts.address.find("secret"), std::string::npos) << texts.address;
  EXPECT_EQ(texts.title, "No connection to 127.0.0.1");
}

constexpr const char* kTemplate =
    "<html data-look=\"@LOOK@\"><title>@TITLE@</title><h1>@TITLE@</h1><p>@CAUSE@</p><p>@ADVICE@</p>"
    "<p title=\"@ADDRESS@\">@ADDRESS@</p><p>mail@example.org @UNKNOWN@</p></html>";

TEST(FailedLoadPage, FillsEveryFieldAndLeavesOtherTextAlone) {
  FailedLoadTexts texts{"No connection to a.example", "Cause.", "Advice.", "http://a.example/"};
  EXPECT_EQ(FillFailedLoadPage(kTemplate, texts, false),
            "<html data-look=\"light\"><title>No connection to a.example</title><h1>No connection to a.example</h1>"
            "<p>Cause.</p><p>Advice.</p><p title=\"http://a.example/\">http://a.example/</p>"
            "<p>mail@example.org @UNKNOWN@</p></html>");
  EXPECT_NE(FillFailedLoadPage(kTemplate, texts, true).find("data-look=\"dark\""), std::string::npos);
}

struct HostileCase {
  const char* name;
  const char* address;
  const char* must_not_appear;
};

class HostileAddressTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileAddressTest, NothingOfTheAddressBecomesMarkupOrAField) {
  const auto& c = GetParam();
  const auto texts = DescribeFailedLoad(LoadFailure::Other, c.address, std::string("server says ") + c.address);
  const std::string page = FillFailedLoadPage(kTemplate, texts, false);
  EXPECT_EQ(page.find(c.must_not_appear), std::string::npos) << page;
  // Only the template's own markup is left: as many tags open as it has.
  const auto tags = [](const std::string& text) { return std::count(text.begin(), text.end(), '<'); };
  EXPECT_EQ(tags(page), tags(kTemplate)) << page;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HostileAddressTest,
    ::testing::Values(HostileCase{"script", "http://a.example/<script>alert(1)</script>", "<script>"},
                      HostileCase{"attribute", "http://a.example/\" onmouseover=\"alert(1)", "\" onmouseover"},
                      HostileCase{"single_quote", "http://a.example/' onfocus='x", "' onfocus"},
                      HostileCase{"field", "http://a.example/@TITLE@@CAUSE@", "/No connection"},
                      HostileCase{"entity", "http://a.example/&lt;b&gt;", "&lt;b&gt;"}),
    [](const ::testing::TestParamInfo<HostileCase>& param_info) { return std::string(param_info.param.name); });

TEST(EscapeHtml, EscapesTheFiveSpecialCharactersAndDropsNul) {
  EXPECT_EQ(EscapeHtml(std::string("a<b>&\"'\0c", 9)), "a&lt;b&gt;&amp;&quot;&#39;c");
}

}  // namespace
}  // namespace korvela::browser
