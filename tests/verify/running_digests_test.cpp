// Digests of data that arrives in pieces, with algorithms that join late and
// are given the bytes they missed.

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "verify/running_digests.h"

namespace korvela::verify {
namespace {

const HashAlgorithm kAll[] = {HashAlgorithm::Sha256, HashAlgorithm::Sha512, HashAlgorithm::Blake2b512,
                              HashAlgorithm::Sha1, HashAlgorithm::Md5};

TEST(RunningDigestsTest, PiecesGiveTheValueOfTheWholeInEveryAlgorithm) {
  const std::string data = test::RandomBytes(300 * 1024 + 5, 12);
  RunningDigests digests;
  for (auto algorithm : kAll) digests.Add(algorithm);
  // Uneven pieces, across every block size.
  std::size_t at = 0;
  for (std::size_t piece = 1; at < data.size(); piece = piece * 3 + 7) {
    const std::size_t size = std::min(piece, data.size() - at);
    digests.Update(at, data.data() + at, size);
    at += size;
  }
  const auto values = digests.Finish(data.size());
  ASSERT_EQ(values.size(), std::size(kAll));
  for (auto algorithm : kAll) EXPECT_EQ(values.at(algorithm), DigestHex(algorithm, data)) << AlgorithmName(algorithm);
}

TEST(RunningDigestsTest, ALateAlgorithmCatchesUpFromPiecesThatDoNotMatchWhereTheOthersStand) {
  const std::string data = test::RandomBytes(200 * 1024 + 3, 13);
  RunningDigests digests;
  digests.Add(HashAlgorithm::Sha256);
  const std::size_t passed = 70001;
  digests.Update(0, data.data(), passed);
  // The lookup finds a SHA-512 list now: it starts at byte 0, behind.
  digests.Add(HashAlgorithm::Sha512);
  EXPECT_EQ(digests.Behind(), 0u);
  // New data goes on for SHA-256 only; SHA-512 is given the prefix read back
  // in pieces of another size, which also cross the newer data.
  digests.Update(passed, data.data() + passed, 10000);
  EXPECT_EQ(digests.Position(HashAlgorithm::Sha512), 0u) << "data ahead of an algorithm is not given to it";
  for (std::size_t at = 0; at < passed + 10000; at += 65536) {
    digests.Update(at, data.data() + at, std::min<std::size_t>(65536, passed + 10000 - at));
  }
  EXPECT_EQ(digests.Position(HashAlgorithm::Sha256), passed + 10000) << "bytes it had seen are not given twice";
  EXPECT_EQ(digests.Behind(), passed + 10000);
  digests.Update(passed + 10000, data.data() + passed + 10000, data.size() - passed - 10000);
  const auto values = digests.Finish(data.size());
  EXPECT_EQ(values.at(HashAlgorithm::Sha256), DigestHex(HashAlgorithm::Sha256, data));
  EXPECT_EQ(values.at(HashAlgorithm::Sha512), DigestHex(HashAlgorithm::Sha512, data));
}

TEST(RunningDigestsTest, AnAlgorithmThatHasNotSeenTheWholeFileGivesNoValue) {
  const std::string data = "the first bytes, then the rest";
  RunningDigests digests;
  digests.Add(HashAlgorithm::Sha256);
  digests.Update(0, data.data(), 10);
  EXPECT_TRUE(digests.Finish(data.size()).empty()) << "a value of a prefix is never one of the file";
  RunningDigests restarted;
  restarted.Add(HashAlgorithm::Md5);
  restarted.Update(0, "other data", 10);
  restarted.Reset();
  restarted.Update(0, data.data(), data.size());
  EXPECT_EQ(restarted.Finish(data.size()).at(HashAlgorithm::Md5), DigestHex(HashAlgorithm::Md5, data));
}

}  // namespace
}  // namespace korvela::verify
