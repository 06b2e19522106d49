#include "transfer/piece_hashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace korvela::transfer {
namespace {

using verify::HashAlgorithm;

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Hashes of each piece of `bytes`, as a metalink would list them.
std::vector<std::string> PieceList(const std::string& bytes, std::size_t length, HashAlgorithm algorithm) {
  std::vector<std::string> hashes;
  for (std::size_t at = 0; at < bytes.size(); at += length) {
    hashes.push_back(verify::DigestHex(algorithm, std::string_view(bytes).substr(at, length)));
  }
  return hashes;
}

TEST(PieceHashes, LayoutWithAShortLastPiece) {
  const PieceHashes pieces(10, 4, HashAlgorithm::Sha1, std::vector<std::string>(3, std::string(40, 'a')));
  ASSERT_TRUE(pieces.Usable());
  EXPECT_EQ(pieces.Count(), 3u);
  EXPECT_EQ(pieces.Piece(0), (ByteSpan{0, 4}));
  EXPECT_EQ(pieces.Piece(2), (ByteSpan{8, 10}));
  EXPECT_EQ(pieces.PieceAt(3), 0u);
  EXPECT_EQ(pieces.PieceAt(4), 1u);
  EXPECT_EQ(pieces.PieceAt(9), 2u);
  using Range = PieceHashes::PieceRange;
  EXPECT_EQ(pieces.PiecesOf({3, 5}), (Range{0, 2}));
  EXPECT_EQ(pieces.PiecesOf({4, 8}), (Range{1, 2}));
  EXPECT_EQ(pieces.PiecesOf({9, 30}), (Range{2, 3}));  // cut at the file's end
  EXPECT_EQ(pieces.PiecesOf({5, 5}), (Range{}));
  EXPECT_EQ(pieces.PiecesOf({10, 12}), (Range{}));
}

TEST(PieceHashes, ListsThatDoNotFitTheFileAreNotUsed) {
  const std::string sha1(40, 'a');
  EXPECT_FALSE(PieceHashes(10, 4, HashAlgorithm::Sha1, {sha1, sha1}).Usable());  // one too few
  EXPECT_FALSE(PieceHashes(10, 4, HashAlgorithm::Sha1, {sha1, sha1, sha1, sha1}).Usable());
  EXPECT_FALSE(PieceHashes(10, 0, HashAlgorithm::Sha1, {}).Usable());
  EXPECT_FALSE(PieceHashes(10, 4, HashAlgorithm::Sha256, {sha1, sha1, sha1}).Usable());  // of another kind
  EXPECT_FALSE(
      PieceHashes(kMaxCheckedPieceLength * 2, kMaxCheckedPieceLength * 2, HashAlgorithm::Sha1, {sha1}).Usable());
  EXPECT_TRUE(PieceHashes(0, 4, HashAlgorithm::Sha1, {}).Usable());
}

struct CompletionCase {
  const char* name;
  std::vector<ByteSpan> finished;
  ByteSpan added;
  std::vector<std::size_t> completed;
};

class PiecesCompleted : public ::testing::TestWithParam<CompletionCase> {};

// Pieces of 4 bytes of a file of 10: [0,4) [4,8) [8,10).
TEST_P(PiecesCompleted, ByAFinishedSpan) {
  const PieceHashes pieces(10, 4, HashAlgorithm::Sha1, std::vector<std::string>(3, std::string(40, 'a')));
  EXPECT_EQ(pieces.PiecesCompletedBy(GetParam().finished, GetParam().added), GetParam().completed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PiecesCompleted,
    ::testing::Values(CompletionCase{"WithinOnePiece", {}, {1, 3}, {}},
                      CompletionCase{"ExactlyOnePiece", {}, {4, 8}, {1}},
                      CompletionCase{"TheShortLastPiece", {}, {8, 10}, {2}},
                      CompletionCase{"JoinsSpansOfTwoConnections", {{0, 2}, {6, 10}}, {2, 6}, {0, 1}},
                      CompletionCase{"AlreadyCompleteNotAgain", {{0, 5}}, {3, 8}, {1}},
                      CompletionCase{"EverythingAtOnce", {}, {0, 10}, {0, 1, 2}},
                      CompletionCase{"Empty", {{0, 4}}, {4, 4}, {}}, CompletionCase{"PastTheEnd", {}, {8, 20}, {2}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(PieceHashes, ChecksPiecesOfThePartFileWhereTheyLie) {
  test::TempDir dir;
  const std::string bytes = test::RandomBytes(10 * 1000 + 123, 7);
  const auto path = dir.path() / "image.iso.part";
  WriteFile(path, bytes);
  for (const HashAlgorithm algorithm : {HashAlgorithm::Sha1, HashAlgorithm::Sha256, HashAlgorithm::Md5}) {
    std::vector<std::string> list = PieceList(bytes, 1000, algorithm);
    list[4][0] = list[4][0] == '0' ? '1' : '0';  // the metalink's value for piece 4 is wrong
    list[7] = [&] {
      std::string upper = list[7];
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }();
    const PieceHashes pieces(bytes.size(), 1000, algorithm, list);
    ASSERT_TRUE(pieces.Usable());

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 17, SEEK_SET), 17);
    for (std::size_t index = 0; index < pieces.Count(); ++index) {
      const auto check = pieces.CheckPiece(fd, index);
      EXPECT_EQ(check.verdict, index == 4 ? PieceHashes::Verdict::Bad : PieceHashes::Verdict::Good)
          << verify::AlgorithmName(algorithm) << " piece " << index << " " << check.error;
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 17);  // positional reads leave the offset alone
    close(fd);
  }
}

TEST(PieceHashes, APartFileThatIsShortOrUnreadableSaysSo) {
  test::TempDir dir;
  const std::string bytes = test::RandomBytes(3000, 8);
  const auto path = dir.path() / "short.part";
  WriteFile(path, bytes.substr(0, 2500));
  const PieceHashes pieces(bytes.size(), 1000, HashAlgorithm::Sha256, PieceList(bytes, 1000, HashAlgorithm::Sha256));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pieces.CheckPiece(fd, 1).verdict, PieceHashes::Verdict::Good);
  const auto short_piece = pieces.CheckPiece(fd, 2);
  EXPECT_EQ(short_piece.verdict, PieceHashes::Verdict::Unreadable);
  EXPECT_EQ(short_piece.error, "The part file ends before the piece does.");
  close(fd);
  const auto closed = pieces.CheckPiece(fd, 0);
  EXPECT_EQ(closed.verdict, PieceHashes::Verdict::Unreadable);
  EXPECT_NE(closed.error.find("could not be read"), std::string::npos) << closed.error;
}

}  // namespace
}  // namespace korvela::transfer
