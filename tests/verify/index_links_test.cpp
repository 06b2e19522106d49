// Reading the links of a folder's index page, which any download host can
// serve: as an HTML parser reads them, and within bounds whatever the page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/checksum_sources.h"
#include "verify/index_links.h"

namespace korvela::verify {
namespace {

struct LinksCase {
  const char* label;
  std::string html;
  std::vector<std::string> targets;
};
void PrintTo(const LinksCase& c, std::ostream* out) { *out << c.label; }

class IndexLinksTest : public ::testing::TestWithParam<LinksCase> {};

TEST_P(IndexLinksTest, ReadsTheTargetsAsABrowserWould) {
  EXPECT_EQ(IndexLinkTargets(GetParam().html), GetParam().targets);
}

const std::string kLong(kMaxIndexLinkLength + 1, 'x');

INSTANTIATE_TEST_SUITE_P(
    Pages, IndexLinksTest,
    ::testing::Values(LinksCase{"apache_index",
                                "<html><body><pre><a href=\"?C=N;O=D\">Name</a>\n<a href=\"../\">Parent</a>\n"
                                "<a href=\"SHA256SUMS\">SHA256SUMS</a> 16-Dec-2026\n</pre></body></html>",
                                {"?C=N;O=D", "../", "SHA256SUMS"}},
                      LinksCase{"quoted_unquoted_and_upper_case",
                                "<A HREF='a.iso'>a</A> <a href=b.iso>b</a> <a class=x Href = \"c.iso\" >c</a>",
                                {"a.iso", "b.iso", "c.iso"}},
                      LinksCase{"entities_undone",
                                "<a href=\"x.iso?a=1&amp;b=2\">x</a> <a href=\"y&#46;iso\">y</a>",
                                {"x.iso?a=1&b=2", "y.iso"}},
                      LinksCase{
                          "only_links_of_a_elements",
                          "<link href=\"style.css\"><base href=\"https://other.example/\">"
                          "<!-- <a href=\"commented.iso\"> --><script>var s = '<a href=\"scripted.iso\">';</script>"
                          "<p>href=\"text.iso\"</p><a name=\"top\">top</a><a href=\"real.iso\">real</a>",
                          {"real.iso"}},
                      LinksCase{"broken_markup_still_read",
                                "<table><tr><td><a href=\"one.iso\">one<td><a href=two.iso>two</table",
                                {"one.iso", "two.iso"}},
                      LinksCase{"too_long_a_target_is_passed_over",
                                "<a href=\"" + kLong + "\">long</a><a href=\"short.iso\">s</a>",
                                {"short.iso"}},
                      LinksCase{"empty_page", "", {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The page the review found: 1 MiB of "href=" that the hand-written scan
// read as some 210,000 values of about half a megabyte each, until memory
// ran out and the lookup's worker took the program down.
std::string EndlessHrefs() {
  std::string page;
  while (page.size() < 1024 * 1024) page += "href=";
  return page;
}

TEST(IndexLinksBounds, AHostilePageKeepsNoMoreThanItIsLarge) {
  const std::vector<std::string> pages = {
      EndlessHrefs(),
      "<a " + EndlessHrefs(),
      "<a href=" + EndlessHrefs() + ">",
      [] {
        std::string page;
        while (page.size() < 1024 * 1024) page += "<a href=x>";
        return page;
      }(),
  };
  for (const auto& page : pages) {
    const auto targets = IndexLinkTargets(page);
    std::size_t kept = 0;
    for (const auto& target : targets) {
      EXPECT_LE(target.size(), kMaxIndexLinkLength);
      kept += target.size();
    }
    EXPECT_LE(targets.size(), kMaxIndexLinks);
    EXPECT_LE(kept, page.size());
    EXPECT_TRUE(ChecksumFilesInIndex(page, "https://mirror.example/pub/", {"image.iso"}).empty());
  }
}

}  // namespace
}  // namespace korvela::verify
