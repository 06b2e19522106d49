#include "transfer/metalink.h"

#include <gtest/gtest.h>

#include "verify/digest.h"

namespace korvela::transfer {
namespace {

using verify::HashAlgorithm;

const char* kAddress = "https://download.example/pub/image.iso.meta4";

const std::string kSha1(40, 'a');
const std::string kSha256(64, 'b');

std::string Document(const std::string& files) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
         "  <generator>MirrorCache</generator>\n" +
         files + "</metalink>\n";
}

// A file as openSUSE's servers describe it: several whole-file hashes,
// piece hashes, mirrors with priorities and locations, a torrent.
std::string OpenSuseFile(const std::string& name) {
  return "<file name=\"" + name +
         "\">\n"
         "  <size>2500000</size>\n"
         "  <hash type=\"md5\">" +
         std::string(32, 'C') + "</hash>\n  <hash type=\"sha-1\">" + kSha1 +
         "</hash>\n"
         "  <hash type=\"sha-256\">" +
         kSha256 + "</hash>\n  <hash type=\"sha-384\">" + std::string(96, 'd') +
         "</hash>\n"
         "  <pieces length=\"1048576\" type=\"sha-1\">\n"
         "    <hash>" +
         std::string(40, '1') + "</hash>\n    <hash>" + std::string(40, '2') + "</hash>\n    <hash>" +
         std::string(40, '3') +
         "</hash>\n"
         "  </pieces>\n"
         "  <url location=\"DE\" priority=\"1\">https://mirror-a.example/pub/" +
         name +
         "</url>\n"
         "  <url location=\"us\" priority=\"2\">\n    http://mirror-b.example/pub/" +
         name +
         "?a=1&amp;b=2\n  </url>\n"
         "  <url>ftp://mirror-c.example/" +
         name +
         "</url>\n"
         "  <url priority=\"0\">relative/" +
         name +
         "</url>\n"
         "  <metaurl mediatype=\"torrent\">https://download.example/" +
         name +
         ".torrent</metaurl>\n"
         "</file>\n";
}

TEST(Metalink, ReadsTheFileItIsAbout) {
  const auto reading =
      ReadMetalink(Document(OpenSuseFile("other.iso") + OpenSuseFile("image.iso")), kAddress, "image.iso");
  ASSERT_TRUE(reading.ok) << reading.error;
  const MetalinkFile& file = reading.file;
  EXPECT_EQ(file.name, "image.iso");
  EXPECT_EQ(file.size, 2500000u);
  const std::vector<MetalinkHash> hashes{
      {HashAlgorithm::Md5, std::string(32, 'c')}, {HashAlgorithm::Sha1, kSha1}, {HashAlgorithm::Sha256, kSha256}};
  EXPECT_EQ(file.hashes, hashes);  // the SHA-384 value is of no use here
  ASSERT_TRUE(file.pieces.has_value());
  EXPECT_EQ(file.pieces->length, 1048576u);
  EXPECT_EQ(file.pieces->algorithm, HashAlgorithm::Sha1);
  EXPECT_EQ(file.pieces->hashes,
            (std::vector<std::string>{std::string(40, '1'), std::string(40, '2'), std::string(40, '3')}));
  const std::vector<MetalinkUrl> urls{
      {"https://mirror-a.example/pub/image.iso", 1, "de"},
      {"http://mirror-b.example/pub/image.iso?a=1&b=2", 2, "us"},
      {"ftp://mirror-c.example/image.iso", std::nullopt, ""},
      {"https://download.example/pub/relative/image.iso", std::nullopt, ""},  // priority 0 is out of range
  };
  EXPECT_EQ(file.urls, urls);
}

TEST(Metalink, MatchesByNameOrTakesTheOnlyFile) {
  // A name with a folder matches by its last part.
  auto reading = ReadMetalink(Document(OpenSuseFile("iso/image.iso") + OpenSuseFile("x.iso")), kAddress, "image.iso");
  ASSERT_TRUE(reading.ok) << reading.error;
  EXPECT_EQ(reading.file.name, "iso/image.iso");
  // A document of one file is about the download whatever that file is
  // called (the server renamed it, the download was saved under a name of
  // the user's).
  reading = ReadMetalink(Document(OpenSuseFile("image-Build1.2.iso")), kAddress, "image.iso");
  ASSERT_TRUE(reading.ok) << reading.error;
  EXPECT_EQ(reading.file.name, "image-Build1.2.iso");
  // Of several, none of that name: the document is not about this file.
  reading = ReadMetalink(Document(OpenSuseFile("a.iso") + OpenSuseFile("b.iso")), kAddress, "image.iso");
  EXPECT_FALSE(reading.ok);
  EXPECT_EQ(reading.error, "The metalink does not list image.iso.");
}

std::string Repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

struct BadCase {
  const char* name;
  std::string document;
  const char* error;
};

class MetalinkRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(MetalinkRefuses, WithAClearReason) {
  const auto reading = ReadMetalink(GetParam().document, kAddress, "image.iso");
  EXPECT_FALSE(reading.ok);
  EXPECT_EQ(reading.error, GetParam().error);
}

const std::string kPlainFile = "<file name=\"image.iso\"><size>10</size></file>";

INSTANTIATE_TEST_SUITE_P(
    Cases, MetalinkRefuses,
    ::testing::Values(
        BadCase{"Garbage", "\x89PNG\r\n\x1a\n garbage <<<", "The metalink is not well-formed XML."},
        BadCase{"Empty", "", "The metalink is not well-formed XML."},
        BadCase{"HtmlPage", "<html><body>Not found</body></html>", "The metalink is not a Metalink 4 document."},
        BadCase{"Truncated", Document(kPlainFile).substr(0, 120), "The metalink is not well-formed XML."},
        // Metalink 3 and a document without a namespace.
        BadCase{"WrongNamespace",
                "<metalink xmlns=\"http://www.metalinker.org/\"><files>" + kPlainFile + "</files></metalink>",
                "The metalink is not a Metalink 4 document."},
        BadCase{"NoNamespace", "<metalink>" + kPlainFile + "</metalink>", "The metalink is not a Metalink 4 document."},
        BadCase{"Huge", Document(kPlainFile + "<!--" + std::string(kMaxMetalinkBytes, 'x') + "-->"),
                "The metalink is larger than 1 MiB."},
        BadCase{"Deep",
                Document("<file name=\"image.iso\"><size>10</size>" + Repeated("<x:a xmlns:x=\"urn:x\">", 20) +
                         Repeated("</x:a>", 20) + "</file>"),
                "The metalink nests its elements too deeply."},
        // A billion laughs, and an external entity that would read a local
        // file: any DTD is refused before its entities are read.
        BadCase{"EntityExpansion",
                "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"image.iso\"><size>10</size>"
                "<url>https://m.example/&c;</url></file></metalink>",
                "The metalink declares a DTD, which a metalink has no use for."},
        BadCase{"ExternalEntity",
                "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
                "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"image.iso\"><size>10</size>"
                "<url>https://m.example/&secret;</url></file></metalink>",
                "The metalink declares a DTD, which a metalink has no use for."},
        // A DTD named by address only is not fetched either.
        BadCase{"ExternalDtd",
                "<?xml version=\"1.0\"?><!DOCTYPE metalink SYSTEM \"http://127.0.0.1:9/evil.dtd\">"
                "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"image.iso\"><size>10</size>"
                "</file></metalink>",
                "The metalink declares a DTD, which a metalink has no use for."},
        // An entity nobody declared is an error, not a lookup.
        BadCase{"UndeclaredEntity", Document("<file name=\"image.iso\"><size>10&nope;</size></file>"),
                "The metalink is not well-formed XML."},
        BadCase{"MissingSize", Document("<file name=\"image.iso\"><url>https://m.example/i</url></file>"),
                "The metalink gives no size for image.iso."},
        BadCase{"SizeNotANumber", Document("<file name=\"image.iso\"><size>-10</size></file>"),
                "The metalink gives a size that is not a number."},
        BadCase{"NoFile", Document(""), "The metalink lists no file."},
        BadCase{"BadHash", Document("<file name=\"image.iso\"><size>10</size><hash type=\"sha-256\">abc</hash></file>"),
                "The metalink gives a SHA-256 hash that is not one."},
        BadCase{"PiecesShort",
                Document("<file name=\"image.iso\"><size>10</size><pieces length=\"4\" type=\"sha-1\"><hash>" + kSha1 +
                         "</hash><hash>" + kSha1 + "</hash></pieces></file>"),
                "The metalink's piece hashes do not cover the file's size."},
        BadCase{"PiecesWithoutLength",
                Document("<file name=\"image.iso\"><size>10</size><pieces type=\"sha-1\"><hash>" + kSha1 +
                         "</hash></pieces></file>"),
                "The metalink gives pieces without a valid length."},
        BadCase{"TooManyFiles", Document(Repeated("<file name=\"f\"><size>1</size></file>", kMaxMetalinkFiles + 1)),
                "The metalink lists too many files."},
        BadCase{"TooManyUrls",
                Document("<file name=\"image.iso\"><size>10</size>" +
                         Repeated("<url>https://m.example/i</url>", kMaxMetalinkUrls + 1) + "</file>"),
                "The metalink lists too many addresses."}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Metalink, PiecesOfAnUnknownTypeAreLeftOutAndAKnownListIsTaken) {
  const auto reading =
      ReadMetalink(Document("<file name=\"image.iso\"><size>10</size>"
                            "<pieces length=\"4\" type=\"tiger\"><hash>zz</hash></pieces>"
                            "<pieces length=\"8\" type=\"sha-256\"><hash>" +
                            kSha256 + "</hash><hash>" + std::string(64, 'E') +
                            "</hash></pieces>"
                            "<x:extra xmlns:x=\"urn:other\"><url>https://not-ours.example/</url></x:extra>"
                            "</file>"),
                   kAddress, "image.iso");
  ASSERT_TRUE(reading.ok) << reading.error;
  ASSERT_TRUE(reading.file.pieces.has_value());
  EXPECT_EQ(reading.file.pieces->algorithm, HashAlgorithm::Sha256);
  EXPECT_EQ(reading.file.pieces->length, 8u);
  EXPECT_EQ(reading.file.pieces->hashes, (std::vector<std::string>{kSha256, std::string(64, 'e')}));
  EXPECT_TRUE(reading.file.urls.empty());  // an element of another namespace is not read
}

TEST(Metalink, TextInCdataAndSplitByCommentsIsRead) {
  const auto reading = ReadMetalink(Document("<file name=\"image.iso\"><size>1<!-- -->0</size>"
                                             "<url><![CDATA[https://m.example/a?x=1&y=2]]></url></file>"),
                                    kAddress, "image.iso");
  ASSERT_TRUE(reading.ok) << reading.error;
  EXPECT_EQ(reading.file.size, 10u);
  ASSERT_EQ(reading.file.urls.size(), 1u);
  EXPECT_EQ(reading.file.urls[0].address, "https://m.example/a?x=1&y=2");
}

}  // namespace
}  // namespace korvela::transfer
