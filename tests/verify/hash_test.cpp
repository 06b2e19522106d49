// The SHA-256 digest, the digests of a file, and the hasher that follows a
// file while it is written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/detached_run.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "support/thread_failure.h"
#include "verify/digest.h"
#include "verify/growing_file_hasher.h"
#include "verify/sha256.h"

namespace korvela::verify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::RandomBytes;

struct Vector {
  const char* label;
  std::string input;
  const char* sha256;
};
void PrintTo(const Vector& c, std::ostream* out) { *out << c.label; }

class Sha256VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256VectorTest, MatchesThePublishedDigest) {
  const auto& v = GetParam();
  EXPECT_EQ(Sha256Hex(v.input), v.sha256);
  // The same in uneven pieces, which cross the 64-byte block boundaries.
  Sha256 digest;
  for (std::size_t at = 0; at < v.input.size();) {
    const std::size_t piece = std::min<std::size_t>(1 + at % 97, v.input.size() - at);
    digest.Update(v.input.data() + at, piece);
    at += piece;
  }
  EXPECT_EQ(digest.FinishHex(), v.sha256);
}

// FIPS 180-2 appendix B and the NIST example values.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256VectorTest,
    ::testing::Values(Vector{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      Vector{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      Vector{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                      Vector{"million_a", std::string(1000000, 'a'),
                             "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(Sha256, StartsOverAfterFinishing) {
  Sha256 digest;
  digest.Update("something else");
  digest.FinishHex();
  digest.Update("abc");
  EXPECT_EQ(digest.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, OfAFileEqualsOfItsBytesAcrossManyReadBlocks) {
  test::TempDir dir;
  const auto bytes = RandomBytes(3 * kHashReadBlock + 12345, 3);
  test::WriteFile(dir.path() / "f", bytes);
  EXPECT_EQ(Sha256OfFile(dir.path() / "f"), Sha256Hex(bytes));
  std::string error;
  EXPECT_EQ(Sha256OfFile(dir.path() / "missing", &error), std::nullopt);
  EXPECT_FALSE(error.empty());
}

// A file without end: only a stop ends its digest.
const fs::path kEndlessFile = "/dev/zero";

// Runs a digest of the endless file, asks it to stop once it is under way
// and gives what it returned and the error it wrote; nothing when the stop
// did not end it.
template <typename Digest>
std::optional<std::pair<Digest, std::string>> StoppedOnTheWay(
    std::function<Digest(std::string* error, std::stop_token stop)> digest) {
  std::stop_source stop;
  auto running = test::RunDetached([digest, stop = stop.get_token()] {
    std::string error;
    Digest result = digest(&error, stop);
    return std::pair(std::move(result), std::move(error));
  });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  // Generous: the stop is seen within one block's read.
  if (running.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return running.get();
}

TEST(FileDigests, AStopDuringALongDigestEndsItWithNothing) {
  const auto sha256 = StoppedOnTheWay<std::optional<std::string>>(
      [](std::string* error, std::stop_token stop) { return Sha256OfFile(kEndlessFile, error, stop); });
  ASSERT_TRUE(sha256) << "the stop did not end the digest";
  EXPECT_EQ(sha256->first, std::nullopt);
  EXPECT_EQ(sha256->second, "stopped");

  const auto both =
      StoppedOnTheWay<std::optional<std::vector<std::string>>>([](std::string* error, std::stop_token stop) {
        return DigestsOfFile(kEndlessFile, {HashAlgorithm::Sha512, HashAlgorithm::Blake2b512}, error, stop);
      });
  ASSERT_TRUE(both) << "the stop did not end the digests";
  EXPECT_EQ(both->first, std::nullopt);
  EXPECT_EQ(both->second, "stopped");
}

// A writer that appends to a file the way the engine does, in a folder of
// its own.
class Writer {
 public:
  explicit Writer(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ~Writer() { Close(); }
  void Append(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    written_ += bytes.size();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint64_t Written() const { return written_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

FileHashResult FinishAndWait(GrowingFileHasher& hasher, const fs::path& final_path) {
  std::promise<FileHashResult> promise;
  auto future = promise.get_future();
  hasher.Finish(final_path, [&](FileHashResult result) { promise.set_value(std::move(result)); });
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  return future.get();
}

TEST(GrowingFileHasher, FollowsTheWriterAcrossRenamesAndEndsWithTheFinishedFilesDigest) {
  test::TempDir dir;
  const auto growing = dir.path() / "image.iso.part.wkdownload";
  const auto bytes = RandomBytes(2 * 1024 * 1024 + 333, 5);
  GrowingFileHasher hasher;
  Writer writer(growing);
  EXPECT_FALSE(hasher.Open(dir.path() / "not-there-yet"));
  ASSERT_TRUE(hasher.Open(growing));

  // Each piece is read while the file is still open for writing.
  const std::size_t piece = 300 * 1024;
  std::size_t at = 0;
  for (; at + piece < bytes.size() - 1000; at += piece) {
    writer.Append(bytes.substr(at, piece));
    hasher.DataAvailable(writer.Written());
    ASSERT_TRUE(WaitFor([&] { return hasher.HashedSoFar() == writer.Written(); })) << "at " << at;
  }
  // The last bytes arrive after the last report, as they may.
  writer.Append(bytes.substr(at));
  writer.Close();

  // The engine renames the finished file, and then so do we.
  fs::rename(growing, dir.path() / "image.iso.part");
  fs::rename(dir.path() / "image.iso.part", dir.path() / "image.iso");
  const auto result = FinishAndWait(hasher, dir.path() / "image.iso");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.sha256, Sha256Hex(bytes));
  EXPECT_EQ(*Sha256OfFile(dir.path() / "image.iso"), result.sha256);
  EXPECT_EQ(result.size, bytes.size());
  EXPECT_EQ(result.hashed_while_growing, at) << "everything reported was hashed before the end";
}

TEST(GrowingFileHasher, AReportAheadOfTheDataOnDiskIsCaughtUpAtTheEnd) {
  test::TempDir dir;
  const auto path = dir.path() / "f";
  const auto bytes = RandomBytes(700 * 1024, 9);
  GrowingFileHasher hasher;
  Writer writer(path);
  writer.Append(bytes.substr(0, 100 * 1024));
  ASSERT_TRUE(hasher.Open(path));
  // The engine says more has come than the file holds yet.
  hasher.DataAvailable(bytes.size());
  ASSERT_TRUE(WaitFor([&] { return hasher.HashedSoFar() == 100 * 1024; }));
  writer.Append(bytes.substr(100 * 1024));
  writer.Close();
  const auto result = FinishAndWait(hasher, path);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.sha256, Sha256Hex(bytes));
}

TEST(GrowingFileHasher, WithoutADescriptorOrWithTheWrongFileItHashesTheFinishedFile) {
  test::TempDir dir;
  const auto finished = RandomBytes(500 * 1024, 1);
  test::WriteFile(dir.path() / "final", finished);
  {
    GrowingFileHasher never_opened;
    const auto result = FinishAndWait(never_opened, dir.path() / "final");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.sha256, Sha256Hex(finished));
    EXPECT_EQ(result.hashed_while_growing, 0u);
  }
  {
    // It followed one file, but another one was put in place.
    test::WriteFile(dir.path() / "followed", "other bytes");
    GrowingFileHasher hasher;
    ASSERT_TRUE(hasher.Open(dir.path() / "followed"));
    hasher.DataAvailable(11);
    ASSERT_TRUE(WaitFor([&] { return hasher.HashedSoFar() == 11; }));
    const auto result = FinishAndWait(hasher, dir.path() / "final");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.sha256, Sha256Hex(finished));
  }
}

TEST(GrowingFileHasher, AFinishedFileThatCannotBeReadIsAnError) {
  test::TempDir dir;
  GrowingFileHasher hasher;
  const auto result = FinishAndWait(hasher, dir.path() / "gone");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("could not be read"), std::string::npos) << result.error;
}

TEST(GrowingFileHasher, WithoutAThreadTheResultSaysWhyAndStillComes) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "f", RandomBytes(64 * 1024, 3));
  GrowingFileHasher hasher;
  test::ThreadCreationFails no_threads;
  // Without a thread to follow the writer the file is not taken up yet.
  EXPECT_FALSE(hasher.Open(dir.path() / "f"));
  hasher.DataAvailable(64 * 1024);
  const auto result = FinishAndWait(hasher, dir.path() / "f");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("no more threads"), std::string::npos) << result.error;
}

TEST(GrowingFileHasher, GoingAwayUnfinishedStopsTheWaitingWorker) {
  // A download that fails or is cancelled drops its hasher while the worker
  // waits for more data; this must return instead of waiting for good.
  test::TempDir dir;
  test::WriteFile(dir.path() / "f", RandomBytes(64 * 1024, 2));
  auto hasher = std::make_unique<GrowingFileHasher>();
  ASSERT_TRUE(hasher->Open(dir.path() / "f"));
  hasher->DataAvailable(64 * 1024);
  ASSERT_TRUE(WaitFor([&] { return hasher->HashedSoFar() == 64 * 1024; }));
  hasher.reset();
}

TEST(GrowingFileHasher, GoingAwayWhileTheFinishedFileIsReadEndsTheReadWithoutAResult) {
  // The program closing while a large download's last part is hashed.
  for (const bool followed : {true, false}) {
    SCOPED_TRACE(followed ? "the rest read through the open descriptor" : "the finished file read from its start");
    auto hasher = std::make_unique<GrowingFileHasher>();
    if (followed) {
      ASSERT_TRUE(hasher->Open(kEndlessFile));
    }
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    hasher->Finish(kEndlessFile, [delivered](FileHashResult) { *delivered = true; });
    std::this_thread::sleep_for(50ms);
    auto going = test::RunDetached([hasher = std::move(hasher)]() mutable { hasher.reset(); });
    // Generous: the stop is seen within one block's read.
    ASSERT_EQ(going.wait_for(30s), std::future_status::ready) << "going away waited for the end of the file";
    EXPECT_FALSE(delivered->load());
  }
}

}  // namespace
}  // namespace korvela::verify
