// The part file's appended data against the file itself: what it tells as
// written is in the file when it tells it, in order, and a write the file
// system refuses leaves nothing out of order for the write that follows.

#include "transfer/part_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace korvela::transfer {
namespace {

constexpr std::size_t kBuffer = PartFile::kBufferBytes;

std::vector<char> RandomBytes(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::vector<char> bytes(size);
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::vector<char> FileBytes(int fd, std::size_t size) {
  std::vector<char> bytes(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  return bytes;
}

class PartFileTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("korvela-part-file-" + std::to_string(getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    fd_ = ::open((folder_ / "f.part").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    ASSERT_TRUE(part_.Attach(core::UniqueFd(::dup(fd_)), 0));
    // Every span told must be in the file already, right after the last one.
    part_.OnWritten([this](std::uint64_t offset, const char* data, std::size_t size) {
      EXPECT_EQ(offset, told_end_) << "told out of order";
      const auto in_file = FileBytes(fd_, offset + size);
      ASSERT_EQ(in_file.size(), offset + size) << "told before the file held it";
      EXPECT_TRUE(std::equal(data, data + size, in_file.begin() + static_cast<std::ptrdiff_t>(offset)));
      told_end_ = offset + size;
    });
  }
  void TearDown() override {
    part_.Close();
    ::close(fd_);
    std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
  int fd_ = -1;
  PartFile part_;
  std::uint64_t told_end_ = 0;
};

struct Pieces {
  const char* name;
  std::size_t piece;
  std::size_t total;
};

class PartFilePiecesTest : public PartFileTest, public testing::WithParamInterface<Pieces> {};

TEST_P(PartFilePiecesTest, WhatIsToldWrittenIsInTheFileAndFlushLeavesItWhole) {
  const auto [name, piece, total] = GetParam();
  const auto bytes = RandomBytes(total);
  for (std::size_t at = 0; at < total; at += piece) {
    const std::size_t size = std::min(piece, total - at);
    ASSERT_TRUE(part_.Append(bytes.data() + at, size));
    // Only what was told is counted as in the file; the rest is on its way.
    EXPECT_EQ(part_.Flushed(), told_end_);
    EXPECT_EQ(part_.Length(), at + size);
  }
  ASSERT_TRUE(part_.Flush());
  EXPECT_EQ(part_.Flushed(), total);
  EXPECT_EQ(told_end_, total);
  EXPECT_FALSE(part_.HasBuffered());
  EXPECT_EQ(FileBytes(fd_, total + 1), bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PartFilePiecesTest,
                         testing::Values(Pieces{"tls_records", 16 * 1024, 5 * kBuffer + 77},
                                         Pieces{"odd_pieces", 16 * 1024 - 3, 4 * kBuffer},
                                         Pieces{"one_byte_short_of_a_buffer", kBuffer - 1, 6 * kBuffer},
                                         Pieces{"one_byte_over_a_buffer", kBuffer + 1, 5 * kBuffer},
                                         Pieces{"several_buffers_at_once", 3 * kBuffer + 5, 7 * kBuffer},
                                         Pieces{"under_one_buffer", 100, 1000}),
                         [](const testing::TestParamInfo<Pieces>& param) { return std::string(param.param.name); });

TEST_F(PartFileTest, AStepThatMovesTheEndWaitsForTheWriteInFlight) {
  const auto bytes = RandomBytes(2 * kBuffer + 10);
  ASSERT_TRUE(part_.Append(bytes.data(), bytes.size()));
  // Past the appended data: the bytes written before stay where they are.
  ASSERT_TRUE(part_.SkipTo(3 * kBuffer));
  EXPECT_EQ(part_.Flushed(), 3 * kBuffer);
  EXPECT_EQ(told_end_, bytes.size());
  EXPECT_EQ(FileBytes(fd_, bytes.size()), bytes);
  told_end_ = 3 * kBuffer;
  ASSERT_TRUE(part_.Append(bytes.data(), kBuffer));
  ASSERT_TRUE(part_.RewindTo(kBuffer));
  EXPECT_EQ(part_.Flushed(), kBuffer);
  const auto after = FileBytes(fd_, 4 * kBuffer);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kBuffer, after.begin() + 3 * kBuffer))
      << "the write in flight landed before the end moved back";
}

// The file system refuses the writes past a size (as a full disk refuses
// them), then takes them again: the data that was refused goes out first,
// and the file holds everything in order.
TEST_F(PartFileTest, ARefusedWriteIsFoundAndItsDataGoesOutFirstOnceTheDiskTakesItAgain) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit was = limit;
  limit.rlim_cur = 2 * kBuffer + kBuffer / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  const auto bytes = RandomBytes(6 * kBuffer);
  bool refused = false;
  for (std::size_t at = 0; at < bytes.size() && !refused; at += 16 * 1024) {
    refused = !part_.Append(bytes.data() + at, 16 * 1024);
  }
  if (!refused) refused = !part_.Flush();
  EXPECT_TRUE(refused);
  EXPECT_EQ(part_.Error(), EFBIG);
  EXPECT_EQ(part_.Flushed(), limit.rlim_cur);
  EXPECT_EQ(told_end_, limit.rlim_cur);
  EXPECT_FALSE(part_.Flush()) << "still refused";
  const std::uint64_t taken = part_.Length();

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_TRUE(part_.Flush());
  EXPECT_EQ(part_.Flushed(), taken);
  EXPECT_EQ(told_end_, taken);
  const auto in_file = FileBytes(fd_, bytes.size());
  ASSERT_EQ(in_file.size(), taken);
  EXPECT_TRUE(std::equal(in_file.begin(), in_file.end(), bytes.begin()));
}

}  // namespace
}  // namespace korvela::transfer
