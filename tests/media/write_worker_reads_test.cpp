#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/unique_fd.h"
#include "media/write_worker.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

namespace korvela::media {
namespace {

// Gives an image in pieces of at most `piece` bytes a call, as a reader
// may that hands on what one step of its input unpacked to; then, with
// `fail_at_end`, an error in place of the end.
class PieceReader : public ImageReader {
 public:
  PieceReader(std::string image, std::size_t piece, bool fail_at_end = false)
      : image_(std::move(image)), piece_(piece), fail_at_end_(fail_at_end) {}

  ReadResult Read(unsigned char* out, std::size_t size) override {
    const std::size_t n = std::min({size, piece_, image_.size() - at_});
    std::memcpy(out, image_.data() + at_, n);
    at_ += n;
    if (at_ == image_.size() && fail_at_end_) return {0, false, "The compressed image is damaged or incomplete."};
    return {n, at_ == image_.size(), {}};
  }
  std::uint64_t FileBytesRead() const override { return at_; }

 private:
  std::string image_;
  std::size_t piece_;
  bool fail_at_end_;
  std::size_t at_ = 0;
};

TEST(WriteWorkerReadsTest, AShortReadIsReadOnFromAndOnlyTheReadersEndOrErrorEndsTheImage) {
  test::TempDir dir;
  const std::string image = test::SampleImage(9 * 1024 * 1024 + 300, 41);
  const struct {
    const char* what;
    std::size_t piece;
    bool fail_at_end;
  } cases[] = {
      {"pieces smaller than a block", 100'000, false},
      {"pieces that end a byte short of a block", 4 * 1024 * 1024 - 1, false},
      {"pieces, then damage at the end", 1'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = dir.path() / "target";
    std::filesystem::remove(target);
    core::UniqueFd fd(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.Get(), 16 * 1024 * 1024), 0);
    std::string error;
    WorkerSettings settings;
    settings.fd = fd.Get();
    settings.geometry = *GeometryOf(fd.Get(), &error);
    WorkerCounters counters;
    PieceReader reader(image, c.piece, c.fail_at_end);
    const WorkerResult result = WriteAndVerify(reader, settings, counters, {});
    if (c.fail_at_end) {
      EXPECT_EQ(result.failure, WriteFailure::ImageDamaged);
      EXPECT_EQ(result.detail, "The compressed image is damaged or incomplete.");
      continue;
    }
    EXPECT_EQ(result.failure, WriteFailure::None);
    EXPECT_EQ(result.image_size, image.size());
    EXPECT_TRUE(test::ReadFile(target).substr(0, image.size()) == image);
  }
}

}  // namespace
}  // namespace korvela::media
