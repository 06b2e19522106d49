#include "transfer/digest_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/digest.h"

namespace korvela::transfer {
namespace {

using verify::HashAlgorithm;

// SHA-256 and MD5 of "abc", in base64 and hex.
constexpr const char* kSha256 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
constexpr const char* kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kMd5 = "kAFQmDzST7DWlj99KOF/cg==";
constexpr const char* kMd5Hex = "900150983cd24fb0d6963f7d28e17f72";

struct HeaderCase {
  const char* name;
  std::string value;
  std::vector<MetalinkHash> hashes;
};

const HeaderCase kHeaders[] = {
    {"OneSha256", std::string("SHA-256=") + kSha256, {{HashAlgorithm::Sha256, kSha256Hex}}},
    {"AnyCaseAndSpaces",
     std::string(" sha-256 = ") + kSha256 + " ,MD5=" + kMd5,
     {{HashAlgorithm::Sha256, kSha256Hex}, {HashAlgorithm::Md5, kMd5Hex}}},
    {"UnknownTypesLeftOut", std::string("UNIXsum=30637,SHA-256=") + kSha256, {{HashAlgorithm::Sha256, kSha256Hex}}},
    // The value of one type given for another, cut short, or not base64.
    {"WrongLength", std::string("SHA-256=") + kMd5, {}},
    {"CutShort", "SHA-256=ungWv48Bz+pBQUDe", {}},
    {"NotBase64", "SHA-256=ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAF!0=", {}},
    {"NoValue", "SHA-256", {}},
    {"Empty", "", {}},
};

class DigestHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(DigestHeaderTest, ReadsTheKnownTypesWithValuesOfTheirLength) {
  EXPECT_EQ(ReadDigestHeader(GetParam().value), GetParam().hashes);
}

INSTANTIATE_TEST_SUITE_P(Headers, DigestHeaderTest, ::testing::ValuesIn(kHeaders),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DigestHeader, ManyEntriesAreReadOnlyUpToTheCap) {
  std::string value;
  for (std::size_t i = 0; i < kMaxDigestEntries; ++i) value += "X-Unknown=AAAA,";
  value += std::string("SHA-256=") + kSha256;
  EXPECT_TRUE(ReadDigestHeader(value).empty());
}

TEST(DigestHeader, TheStrongestHashIsChosen) {
  const std::vector<MetalinkHash> hashes = {
      {HashAlgorithm::Md5, kMd5Hex}, {HashAlgorithm::Sha256, kSha256Hex}, {HashAlgorithm::Sha1, std::string(40, 'a')}};
  ASSERT_NE(StrongestHash(hashes), nullptr);
  EXPECT_EQ(StrongestHash(hashes)->algorithm, HashAlgorithm::Sha256);
  EXPECT_EQ(StrongestHash({}), nullptr);
}

}  // namespace
}  // namespace korvela::transfer
