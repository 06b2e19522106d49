// The digest of a packed image is taken from the bytes the unpacker read, as
// it read them: a file changed after those bytes were unpacked still gives
// the digest of what was unpacked, and parts no unpacker asks for (a zip's
// headers and directory) are read in file order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "media/file_digest.h"
#include "media/image_check.h"
#include "media/image_reader.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace {

TEST(FileDigestTest, EveryPackingIsHashedAsItIsReadWholeAndInOrder) {
  test::TempDir dir;
  const std::string image = test::SampleImage(2 * 1024 * 1024 + 99, 5);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"xz", test::XzPack(image, 512 * 1024)},
      {"gzip, two members", test::GzipPack(image, 2)},
      {"zstd", test::ZstdPack(image)},
      {"bzip2", test::Bzip2Pack(image)},
      {"zip, deflated, after another entry", test::ZipPack({{"__MACOSX/._disk.img", "x", false}, {"disk.img", image}})},
      {"zip, stored", test::ZipPack({{"disk.img", image, false}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / "image";
    test::WriteFile(path, c.bytes);
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const ImageInfo info = CheckImageAt(fd.Get());
    FileDigest digest(fd.Get());
    ReaderOptions options;
    options.file_digest = &digest;
    std::string error;
    auto reader = OpenImageReader(core::UniqueFd(::dup(fd.Get())), info, &error, options);
    ASSERT_TRUE(reader) << error;
    std::string unpacked;
    std::string buffer(1024 * 1024, '\0');
    for (;;) {
      const ReadResult read = reader->Read(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
      ASSERT_EQ(read.error, "");
      unpacked.append(buffer, 0, read.bytes);
      if (read.end || read.bytes == 0) break;
    }
    ASSERT_TRUE(unpacked == image);
    // The packed data, changed once it has been unpacked, is not read again.
    const std::uint64_t middle = info.file_size / 2;
    ASSERT_EQ(::pwrite(fd.Get(), "~~~~", 4, static_cast<off_t>(middle)), 4);
    EXPECT_EQ(digest.Finish(info.file_size), verify::Sha256Hex(c.bytes));
  }
}

TEST(FileDigestTest, AFileShorterThanItWasWhenCheckedGivesNoDigest) {
  test::TempDir dir;
  const auto path = dir.path() / "image";
  test::WriteFile(path, std::string(10000, 'x'));
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  FileDigest digest(fd.Get());
  const std::string start(100, 'x');
  digest.Add(0, reinterpret_cast<const unsigned char*>(start.data()), start.size());
  ASSERT_EQ(::ftruncate(fd.Get(), 5000), 0);
  EXPECT_EQ(digest.Finish(10000), std::nullopt);
}

}  // namespace
}  // namespace korvela::media
