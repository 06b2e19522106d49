// The checker of one download's pieces on its own: which pieces it reads,
// what a verdict it reports still counts for once the part changed, and
// that it ends while its owner holds a verdict back.

#include "transfer/piece_checker.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "verify/digest.h"

namespace korvela::transfer {
namespace {

using namespace std::chrono_literals;
using verify::HashAlgorithm;

constexpr std::size_t kPiece = 4096;

// A part file of four and a half pieces and its hashes, one piece damaged
// in the file where asked.
class PieceCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content = test::RandomBytes(4 * kPiece + kPiece / 2, 17);
    std::string on_disk = content;
    on_disk[2 * kPiece + 5] ^= 0x40;  // piece 2 is damaged
    test::WriteFile(dir.path() / "part", on_disk);
    fd = ::open((dir.path() / "part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    checker.Stop();
    if (fd >= 0) ::close(fd);
  }

  PieceHashes Hashes() const {
    std::vector<std::string> hashes;
    for (std::size_t at = 0; at < content.size(); at += kPiece) {
      hashes.push_back(verify::DigestHex(HashAlgorithm::Sha256, std::string_view(content).substr(at, kPiece)));
    }
    return PieceHashes(content.size(), kPiece, HashAlgorithm::Sha256, hashes);
  }

  // Starts the checker with a callback that settles every verdict and
  // keeps it.
  void StartSettling() {
    ASSERT_TRUE(checker.Start(Hashes(), [this](const PieceChecker::Checked& checked) {
      const bool good = checked.check.verdict == PieceHashes::Verdict::Good;
      const bool counted = checker.Settle(checked, good);
      std::lock_guard lock(mutex);
      verdicts.push_back({checked.index, good, counted});
      changed.notify_all();
    }));
  }

  bool WaitForVerdicts(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return verdicts.size() >= count; });
  }

  struct Verdict {
    std::size_t index;
    bool good;
    bool counted;
  };

  test::TempDir dir;
  std::string content;
  int fd = -1;
  PieceChecker checker;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Verdict> verdicts;
};

TEST_F(PieceCheckerTest, OnlyPiecesWholeInThePartAreReadAndEachOnce) {
  StartSettling();
  ByteRanges present;
  // Pieces 0 and 1 whole, piece 3 only in part: just the two are read.
  present.Add(0, 2 * kPiece);
  present.Add(3 * kPiece, 3 * kPiece + 100);
  checker.QueueCompleted({0, 3 * kPiece + 100}, present, fd);
  ASSERT_TRUE(WaitForVerdicts(2));
  checker.WaitUntilIdle([] { return false; });
  // Queued again with nothing new: passed pieces are not read twice.
  checker.QueueCompleted({0, 2 * kPiece}, present, fd);
  // The short last piece and the damaged one, once they are whole.
  present.Add(2 * kPiece, content.size());
  checker.QueueCompleted({2 * kPiece, content.size()}, present, fd);
  ASSERT_TRUE(WaitForVerdicts(5));
  checker.WaitUntilIdle([] { return false; });
  std::lock_guard lock(mutex);
  ASSERT_EQ(verdicts.size(), 5u);
  std::vector<bool> good(5);
  for (const auto& verdict : verdicts) {
    good[verdict.index] = verdict.good;
    EXPECT_TRUE(verdict.counted) << verdict.index;
  }
  EXPECT_EQ(good, (std::vector<bool>{true, true, false, true, true}));
  ByteRanges passed;
  passed.Add(0, 2 * kPiece);
  passed.Add(3 * kPiece, content.size());
  EXPECT_EQ(checker.Passed(), passed);
}

TEST_F(PieceCheckerTest, ABadPieceIsOpenAgainAndIsReadOnceRewritten) {
  StartSettling();
  ByteRanges present;
  present.Add(0, content.size());
  checker.QueueCompleted({2 * kPiece, 3 * kPiece}, present, fd);
  ASSERT_TRUE(WaitForVerdicts(1));
  checker.WaitUntilIdle([] { return false; });
  // The owner fetched it again: the repaired file is read anew.
  test::WriteFile(dir.path() / "part", content);
  ::close(fd);
  fd = ::open((dir.path() / "part").c_str(), O_RDONLY | O_CLOEXEC);
  checker.QueueCompleted({2 * kPiece, 3 * kPiece}, present, fd);
  ASSERT_TRUE(WaitForVerdicts(2));
  std::lock_guard lock(mutex);
  EXPECT_FALSE(verdicts[0].good);
  EXPECT_TRUE(verdicts[1].good);
  EXPECT_TRUE(checker.Passed().Contains(2 * kPiece, 3 * kPiece));
}

// A verdict on the part of before the restart, or after checks were given
// up, counts for nothing.
TEST_F(PieceCheckerTest, AVerdictOnThePartOfBeforeCountsForNothing) {
  struct Case {
    const char* what;
    void (*between)(PieceChecker&);
  };
  const Case cases[] = {
      {"restart", [](PieceChecker& one_checker) { one_checker.Restart(); }},
      {"give up", [](PieceChecker& one_checker) { one_checker.GiveUp(); }},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    PieceChecker fresh;
    std::mutex lock_of_test;
    std::condition_variable told;
    std::optional<bool> counted;
    ASSERT_TRUE(fresh.Start(Hashes(), [&](const PieceChecker::Checked& checked) {
      one.between(fresh);
      const bool settled = fresh.Settle(checked, true);
      std::lock_guard lock(lock_of_test);
      counted = settled;
      told.notify_all();
    }));
    ByteRanges present;
    present.Add(0, kPiece);
    fresh.QueueCompleted({0, kPiece}, present, fd);
    std::unique_lock lock(lock_of_test);
    ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return counted.has_value(); }));
    EXPECT_FALSE(*counted);
    lock.unlock();
    EXPECT_TRUE(fresh.Passed().Empty());
    fresh.Stop();
  }
}

TEST_F(PieceCheckerTest, StartsOnceAndOnlyOnHashesThatFit) {
  PieceChecker wrong;
  EXPECT_FALSE(wrong.Start(PieceHashes(content.size(), kPiece, HashAlgorithm::Sha256, {"00"}), {}));
  EXPECT_FALSE(wrong.Started());
  StartSettling();
  EXPECT_TRUE(checker.Started());
  EXPECT_TRUE(checker.Checking());
  EXPECT_FALSE(checker.Start(Hashes(), {}));
  checker.GiveUp();
  EXPECT_FALSE(checker.Checking());
  EXPECT_TRUE(checker.Started()) << "given up is not started afresh";
}

// The owner's callback waits for a lock the owner holds while it stops the
// checker: Stop is called without that lock, and the checker ends.
TEST_F(PieceCheckerTest, StopEndsTheThreadWhileAVerdictWaitsForItsOwner) {
  std::mutex owner;
  std::mutex lock_of_test;
  std::condition_variable told;
  bool in_callback = false;
  bool settled = true;
  ASSERT_TRUE(checker.Start(Hashes(), [&](const PieceChecker::Checked& checked) {
    {
      std::lock_guard lock(lock_of_test);
      in_callback = true;
      told.notify_all();
    }
    std::lock_guard held(owner);
    settled = checker.Settle(checked, true);
  }));
  std::unique_lock owned(owner);
  ByteRanges present;
  present.Add(0, content.size());
  checker.QueueCompleted({0, content.size()}, present, fd);
  {
    std::unique_lock lock(lock_of_test);
    ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return in_callback; }));
  }
  bool waited = false;
  checker.WaitUntilIdle([&] {
    waited = true;
    return true;
  });
  EXPECT_TRUE(waited) << "busy with a piece: the wait asks whether to go on";
  std::thread stopper([&] { checker.Stop(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (checker.Checking() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(checker.Checking());
  owned.unlock();
  stopper.join();
  EXPECT_FALSE(settled) << "a verdict after the stop counts for nothing";
}

}  // namespace
}  // namespace korvela::transfer
