#include "transfer/mirror_sources.h"

#include <gtest/gtest.h>

#include "support/fault_server.h"
#include "support/random_bytes.h"

namespace korvela::transfer {
namespace {

TEST(MirrorSources, TheMetalinkBesideAFile) {
  EXPECT_EQ(MetalinkBeside("https://download.example/pub/image.iso?mirror=1#top"),
            "https://download.example/pub/image.iso.meta4");
  EXPECT_EQ(MetalinkBeside("https://download.example/pub/open%20suse.iso"),
            "https://download.example/pub/open%20suse.iso.meta4");
  EXPECT_EQ(MetalinkBeside("https://download.example/pub/"), "");
  EXPECT_EQ(MetalinkBeside("not an address"), "");
  EXPECT_EQ(MetalinkBeside("HTTP://download.example/pub/image.iso"), "http://download.example/pub/image.iso.meta4");
  EXPECT_EQ(MetalinkBeside("ftp://download.example/pub/image.iso"), "");
  EXPECT_EQ(MetalinkBeside("https://download.example/pub/image.iso.meta4"), "");
}

TEST(MirrorSources, AMetalinkOfAnotherSizeIsAboutAnotherFile) {
  MetalinkFile file;
  file.size = 1000;
  EXPECT_TRUE(MetalinkFitsDownload(file, 1000).ok);
  const auto other = MetalinkFitsDownload(file, 999);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.error, "The metalink describes a file of 1000 bytes, but the server's has 999.");
}

TEST(MirrorSources, CandidatesFromLinksAndTheMetalink) {
  FileLinks links;
  links.duplicates = {{"https://a.example/i.iso", 3, "de", std::nullopt}, {"https://b.example/i.iso", {}, "", {}}};
  MetalinkFile file;
  file.urls = {{"https://c.example/i.iso", 1, "us"}, {"ftp://d.example/i.iso", {}, ""}};
  const auto candidates = MirrorCandidates(links, &file);
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0].priority, 3);
  EXPECT_EQ(candidates[1].priority, kNoPriority);
  EXPECT_EQ(candidates[2].location, "us");
  EXPECT_EQ(MirrorCandidates(links, nullptr).size(), 2u);
  // Through the choice: by priority, the ftp: one dropped with its reason.
  const MirrorChoice choice("https://o.example/i.iso", candidates);
  ASSERT_EQ(choice.Usable().size(), 4u);
  EXPECT_EQ(choice.Usable()[1].address, "https://c.example/i.iso");
  ASSERT_EQ(choice.Dropped().size(), 1u);
  EXPECT_EQ(choice.Dropped()[0].address, "ftp://d.example/i.iso");
}

class MetalinkFetchTest : public ::testing::Test {
 protected:
  MetalinkReading Fetch(const std::string& address) {
    MetalinkFetchRules rules;
    rules.address = address;
    rules.file_name = "image.iso";
    rules.ca_file = test::TestCertificatePath("ca");
    return FetchMetalink(curl_, rules);
  }
  core::CurlHandle curl_;
  const std::string content_ = test::RandomBytes(100 * 1000, 40);
};

TEST_F(MetalinkFetchTest, ReadsTheMetalinkBesideTheFile) {
  test::FaultPlan plan;
  plan.metalink = test::MetalinkFor("image.iso", content_, 16 * 1024, {{"https://m.example/image.iso", 2}});
  test::FaultServer server("image.iso", content_, plan);
  const auto reading = Fetch(MetalinkBeside(server.FileAddress()));
  ASSERT_TRUE(reading.ok) << reading.error;
  EXPECT_EQ(reading.file.size, content_.size());
  ASSERT_TRUE(reading.file.pieces.has_value());
  EXPECT_EQ(reading.file.pieces->hashes.size(), 7u);
  EXPECT_EQ(reading.file.urls, (std::vector<MetalinkUrl>{{"https://m.example/image.iso", 2, ""}}));
  EXPECT_TRUE(MetalinkFitsDownload(reading.file, content_.size()).ok);
}

TEST_F(MetalinkFetchTest, FailuresOfTheFetchComeBackWithTheirReason) {
  test::FaultPlan plan;
  plan.metalink = std::string(kMaxMetalinkBytes + 1, ' ');
  test::FaultServer server("image.iso", content_, plan);
  EXPECT_EQ(Fetch(server.MetalinkAddress()).error, "The metalink is larger than 1 MiB.");
  const auto missing = Fetch(server.Origin() + "/other.iso.meta4");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind("The metalink could not be fetched: ", 0), 0u) << missing.error;
  // The file itself is no metalink.
  EXPECT_EQ(Fetch(server.FileAddress()).error, "The metalink is not well-formed XML.");
}

}  // namespace
}  // namespace korvela::transfer
