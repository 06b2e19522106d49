#include "transfer/link_header.h"

#include <gtest/gtest.h>

namespace korvela::transfer {
namespace {

const char* kAnswer = "https://download.example/pub/image.iso";

// The headers of a MirrorCache redirect, as openSUSE's servers send them:
// one header per link, and several links in one header.
TEST(LinkHeader, ReadsDuplicatesAndTheMetalinkFromSeveralHeaders) {
  const FileLinks links = ReadLinkHeaders(
      {"<https://download.example/pub/image.iso.meta4>; rel=describedby; type=\"application/metalink4+xml\"",
       "<https://mirror-a.example/image.iso>; rel=duplicate; pri=1; geo=DE, "
       "<https://mirror-b.example/image.iso>; rel=duplicate; pri=2; geo=us; depth=3",
       "<https://mirror-c.example/image.iso>; rel=\"duplicate\""},
      kAnswer);
  EXPECT_FALSE(links.capped);
  EXPECT_EQ(links.metalinks, std::vector<std::string>{"https://download.example/pub/image.iso.meta4"});
  const std::vector<LinkDuplicate> expected{{"https://mirror-a.example/image.iso", 1, "de", std::nullopt},
                                            {"https://mirror-b.example/image.iso", 2, "us", 3},
                                            {"https://mirror-c.example/image.iso", std::nullopt, "", std::nullopt}};
  EXPECT_EQ(links.duplicates, expected);
}

struct LinkCase {
  const char* name;
  std::vector<std::string> headers;
  std::vector<std::string> duplicates;  // addresses, in order
  std::vector<std::string> metalinks;
};

class LinkHeaderCases : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkHeaderCases, TakesOutWhatTheLinksSay) {
  const LinkCase& c = GetParam();
  const FileLinks links = ReadLinkHeaders(c.headers, kAnswer);
  std::vector<std::string> duplicates;
  for (const auto& duplicate : links.duplicates) duplicates.push_back(duplicate.address);
  EXPECT_EQ(duplicates, c.duplicates);
  EXPECT_EQ(links.metalinks, c.metalinks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkHeaderCases,
    ::testing::Values(
        // Commas and semicolons inside quoted strings and inside the target
        // do not end the link.
        LinkCase{"QuotedSeparators",
                 {"<https://m.example/a,b;c.iso>; rel=duplicate; title=\"x, y; z\", "
                  "<https://n.example/i.iso>; title=\"say \\\"hi\\\", then go\"; rel=duplicate"},
                 {"https://m.example/a,b;c.iso", "https://n.example/i.iso"},
                 {}},
        // Relation types and the media type in any case; rel as a list.
        LinkCase{"CaseOfRelAndType",
                 {"<https://m.example/i.iso>; REL=\"Duplicate\"",
                  "<x.meta4>; Rel=\"describedby alternate\"; TYPE=\"Application/Metalink4+XML\""},
                 {"https://m.example/i.iso"},
                 {"https://download.example/pub/x.meta4"}},
        // Relative targets resolve against the answer's address.
        LinkCase{"RelativeTargets",
                 {"</other/image.iso>; rel=duplicate, <../image.iso.meta4>; rel=describedby; "
                  "type=application/metalink4+xml"},
                 {"https://download.example/other/image.iso"},
                 {"https://download.example/image.iso.meta4"}},
        // Parameters without values, empty parameters and stray spaces.
        LinkCase{"ParametersWithoutValues",
                 {"  <https://m.example/i.iso> ;  rel=duplicate ; crossorigin ;; pri = 5 ,, "},
                 {"https://m.example/i.iso"},
                 {}},
        // Other relations, other media types, and links about another
        // resource (an anchor) are not copies of this file.
        LinkCase{"OtherLinksLeftOut",
                 {"<https://m.example/style.css>; rel=stylesheet",
                  "<https://m.example/i.torrent>; rel=describedby; type=application/x-bittorrent",
                  "<https://m.example/i.iso>; rel=duplicate; anchor=\"https://elsewhere.example/\"",
                  "<https://m.example/i.meta4>; rel=describedby"},
                 {},
                 {}},
        // rel counts once: a second one is not read.
        LinkCase{"FirstRelCounts", {"<https://m.example/i.iso>; rel=preload; rel=duplicate"}, {}, {}},
        // A broken link is skipped up to the next one; the others stay.
        LinkCase{"BrokenLinksSkipped",
                 {"https://no-brackets.example/i.iso; rel=duplicate, <https://a.example/i.iso>; rel=duplicate",
                  "<https://b.example/i.iso>; rel=\"duplicate, <https://c.example/i.iso>; rel=duplicate",
                  "<https://d.example/i.iso; rel=duplicate",
                  "<https://e.example/i.iso>; rel=duplicate junk, <https://f.example/i.iso>; rel=duplicate"},
                 {"https://a.example/i.iso", "https://f.example/i.iso"},
                 {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LinkHeader, PriorityThatIsNoNumberIsLeftOut) {
  const FileLinks links = ReadLinkHeaders({"<https://m.example/i.iso>; rel=duplicate; pri=first; depth=-1"}, kAnswer);
  ASSERT_EQ(links.duplicates.size(), 1u);
  EXPECT_EQ(links.duplicates[0].priority, std::nullopt);
  EXPECT_EQ(links.duplicates[0].depth, std::nullopt);
}

TEST(LinkHeader, CapsTheLinksAndTheBytesRead) {
  std::string many;
  for (std::size_t i = 0; i < kMaxLinks + 10; ++i) {
    many += "<https://m" + std::to_string(i) + ".example/i.iso>; rel=duplicate, ";
  }
  FileLinks links = ReadLinkHeaders({many}, kAnswer);
  EXPECT_TRUE(links.capped);
  ASSERT_EQ(links.duplicates.size(), kMaxLinks);
  EXPECT_EQ(links.duplicates.front().address, "https://m0.example/i.iso");

  // Past the byte cap nothing more is read, even a well-formed link.
  const std::string filler(kMaxLinkHeaderBytes, ' ');
  links = ReadLinkHeaders(
      {"<https://first.example/i.iso>; rel=duplicate", filler, "<https://late.example/i.iso>; rel=duplicate"}, kAnswer);
  EXPECT_TRUE(links.capped);
  ASSERT_EQ(links.duplicates.size(), 1u);
  EXPECT_EQ(links.duplicates[0].address, "https://first.example/i.iso");
}

// A redirector's 302 names the mirrors and a metalink relative to its own
// address; the mirror it sends to may name more. Each is read against the
// answer that gave it, the redirect's first, and the caps hold for all of
// them together.
TEST(LinkHeader, TheLinksOfEveryAnswerOnTheWayEachAgainstItsOwnAddress) {
  const FileLinks links =
      ReadLinkHeadersOnTheWay({{"https://download.example/pub/image.iso",
                                {"<image.iso.meta4>; rel=describedby; type=\"application/metalink4+xml\"",
                                 "<https://mirror-a.example/image.iso>; rel=duplicate; pri=1"}},
                               {"https://mirror-a.example/image.iso", {"</other/image.iso>; rel=duplicate; pri=2"}}});
  EXPECT_FALSE(links.capped);
  EXPECT_EQ(links.metalinks, std::vector<std::string>{"https://download.example/pub/image.iso.meta4"});
  ASSERT_EQ(links.duplicates.size(), 2u);
  EXPECT_EQ(links.duplicates[0].address, "https://mirror-a.example/image.iso");
  EXPECT_EQ(links.duplicates[1].address, "https://mirror-a.example/other/image.iso");

  std::string many;
  for (std::size_t i = 0; i < kMaxLinks; ++i)
    many += "<https://m" + std::to_string(i) + ".example/i.iso>; rel=duplicate, ";
  const FileLinks capped =
      ReadLinkHeadersOnTheWay({{kAnswer, {many}}, {kAnswer, {"<https://late.example/i.iso>; rel=duplicate"}}});
  EXPECT_TRUE(capped.capped);
  EXPECT_EQ(capped.duplicates.size(), kMaxLinks);
  EXPECT_EQ(capped.duplicates.back().address, "https://m" + std::to_string(kMaxLinks - 1) + ".example/i.iso");

  const std::string filler(kMaxLinkHeaderBytes, ' ');
  const FileLinks bytes = ReadLinkHeadersOnTheWay({{kAnswer, {"<https://first.example/i.iso>; rel=duplicate"}},
                                                   {kAnswer, {filler}},
                                                   {kAnswer, {"<https://late.example/i.iso>; rel=duplicate"}}});
  EXPECT_TRUE(bytes.capped);
  ASSERT_EQ(bytes.duplicates.size(), 1u);
  EXPECT_EQ(bytes.duplicates[0].address, "https://first.example/i.iso");
}

}  // namespace
}  // namespace korvela::transfer
