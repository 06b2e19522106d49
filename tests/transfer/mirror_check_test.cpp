// Downloads of ours with a mirror that serves another file of the same
// size: whatever tells the two apart (the mirror's first range against the
// original's bytes, a metalink's hash of the whole file, the original's
// Digest header, the mirror's own), the file in place is the original's.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/fault_server.h"
#include "support/random_bytes.h"
#include "transfer_test_support.h"
#include "verify/digest.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using downloads::DownloadState;
using verify::DigestHex;
using verify::HashAlgorithm;

constexpr std::size_t kImageBytes = 6 * 1024 * 1024 + 4321;

// "SHA-256=<base64>" of `content`, as an RFC 3230 Digest header gives it.
std::string DigestHeaderFor(const std::string& content) {
  const std::string hex = DigestHex(HashAlgorithm::Sha256, content);
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(value >> 18) & 63]);
    out.push_back(kAlphabet[(value >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(value >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[value & 63] : '=');
  }
  return "Digest: SHA-256=" + out;
}

enum class Hash { None, MetalinkFile, OriginalDigest, BothDigests };

struct SpliceCase {
  const char* name;
  Hash hash;
  // The mirror is left out at its first answer: nothing more is asked of it.
  bool one_request;
  // The file's hash caught the mirror's bytes once the file was whole.
  bool fetched_again;
};

const SpliceCase kSplices[] = {
    {"NoHashAtAll", Hash::None, true, false},
    {"TheMetalinksFileHash", Hash::MetalinkFile, false, true},
    {"TheOriginalsDigestHeader", Hash::OriginalDigest, false, true},
    {"TheMirrorsOwnDigestHeader", Hash::BothDigests, true, false},
};

class MirrorCheckTest : public TransferFixture, public ::testing::WithParamInterface<SpliceCase> {
 protected:
  MirrorCheckTest() {
    // The file is small; the split is scaled down to it, and the original's
    // host takes one connection, so the mirror takes the others.
    options.split.min_remaining = 1024 * 1024;
    options.split.min_split = 256 * 1024;
    options.split.connections_per_host = 1;
  }

  std::string image = test::RandomBytes(kImageBytes, 41);
  // Another edition: the same size, other bytes.
  std::string other = test::RandomBytes(kImageBytes, 42);
};

TEST_P(MirrorCheckTest, AMirrorOfAnotherFileOfTheSameSizeNeverEndsUpInTheFile) {
  const auto& c = GetParam();
  test::FaultPlan mirror_plan;
  mirror_plan.bytes_per_second = 4 * 1024 * 1024;
  if (c.hash == Hash::BothDigests) mirror_plan.headers = {DigestHeaderFor(other)};
  test::FaultServer mirror("image.iso", other, mirror_plan);
  test::FaultPlan list_plan;
  list_plan.metalink = test::MetalinkFor("image.iso", image, 0, {{mirror.FileAddress(), 1}});
  test::FaultServer list_host("image.iso", image, list_plan);
  test::FaultPlan plan;
  plan.bytes_per_second = 1024 * 1024;
  if (c.hash == Hash::MetalinkFile) {
    plan.links = {"<" + list_host.MetalinkAddress() + ">; rel=describedby; type=\"application/metalink4+xml\""};
  } else {
    plan.links = {"<" + mirror.FileAddress() + ">; rel=duplicate; pri=1"};
  }
  if (c.hash == Hash::OriginalDigest || c.hash == Hash::BothDigests) plan.headers = {DigestHeaderFor(image)};
  test::FaultServer server("image.iso", image, plan);

  auto manager = Manager();
  auto item = manager->Start(Request(server.FileAddress()), nullptr);
  ASSERT_TRUE(WaitFor(item, DownloadState::Completed, 40s)) << item->FailureReason() << " / " << item->Note();
  ASSERT_FALSE(mirror.Requests().empty()) << "the mirror was asked";
  ASSERT_TRUE(test::ReadFile(downloads / "image.iso") == image) << "the mirror's bytes are in the file";
  if (c.one_request) {
    EXPECT_EQ(mirror.Requests().size(), 1u) << "left out after its first answer";
  }
  const bool said = std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
    return note == "The file did not match its hash: what mirrors sent is fetched again from the original address.";
  });
  EXPECT_EQ(said, c.fetched_again) << (notes.empty() ? std::string("no note") : notes.back());
  const auto digest = manager->Digest(item->Id(), HashAlgorithm::Sha256);
  if (digest) {
    EXPECT_EQ(*digest, DigestHex(HashAlgorithm::Sha256, image)) << "a digest handed on is the file's";
  }
}

INSTANTIATE_TEST_SUITE_P(Splices, MirrorCheckTest, ::testing::ValuesIn(kSplices),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace korvela::transfer
