#include <gtest/gtest.h>

#include "media/image_check.h"
#include "media/image_reader.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

namespace korvela::media {
namespace {

// Everything the reader gives, in blocks of `block` bytes; the error, if
// any, in `error`.
std::string ReadAll(ImageReader& reader, std::size_t block, std::string* error) {
  std::string out;
  std::string buffer(block, '\0');
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const ReadResult read = reader.Read(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
    if (!read.error.empty()) {
      *error = read.error;
      return out;
    }
    out.append(buffer, 0, read.bytes);
    if (read.bytes < block && !read.end) {
      *error = "a short read before the end";
      return out;
    }
    if (read.end) return out;
  }
  *error = "no end";
  return out;
}

class ImageReaderTest : public ::testing::Test {
 protected:
  std::string Unpack(const std::string& bytes, std::size_t block, std::string* error,
                     const ReaderOptions& options = {}) {
    const auto path = dir_.path() / "image";
    test::WriteFile(path, bytes);
    const ImageInfo info = CheckImage(path);
    auto reader = OpenImageReader(path, info, error, options);
    if (!reader) return {};
    std::string out = ReadAll(*reader, block, error);
    if (error->empty()) {
      // All of the file but a zip's directory at its end.
      EXPECT_LE(reader->FileBytesRead(), info.file_size);
      EXPECT_GE(reader->FileBytesRead() + 4096, info.file_size);
    }
    return out;
  }
  test::TempDir dir_;
};

TEST_F(ImageReaderTest, EveryPackingUnpacksToTheSameBytes) {
  const std::string image = test::SampleImage(5 * 1024 * 1024 + 4321, 11);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"raw", image},
      {"xz", test::XzPack(image)},
      {"xz in blocks, on threads", test::XzPack(image, 256 * 1024)},
      {"xz, two streams", test::XzPack(image.substr(0, 77777)) + test::XzPack(image.substr(77777))},
      {"gzip", test::GzipPack(image)},
      {"gzip, three members", test::GzipPack(image, 3)},
      {"zstd", test::ZstdPack(image)},
      {"zstd, four frames without sizes", test::ZstdPack(image, 4, false)},
      {"bzip2", test::Bzip2Pack(image)},
      {"bzip2, two streams", test::Bzip2Pack(image.substr(0, 1 << 20)) + test::Bzip2Pack(image.substr(1 << 20))},
      {"zip, deflated", test::ZipPack({{"disk.img", image}})},
      {"zip, stored", test::ZipPack({{"__MACOSX/._disk.img", "x", false}, {"disk.img", image, false}})},
  };
  // Blocks that end inside a compressed block and blocks as the writer
  // uses them.
  for (std::size_t block : {std::size_t{65536 + 512}, std::size_t{4 * 1024 * 1024}}) {
    for (const auto& c : cases) {
      std::string error;
      const std::string out = Unpack(c.bytes, block, &error);
      EXPECT_EQ(error, "") << c.what;
      EXPECT_TRUE(out == image) << c.what << " in blocks of " << block << ": " << out.size() << " bytes";
    }
  }
}

TEST_F(ImageReaderTest, ADamagedOrTruncatedImageIsAnErrorAndNeverAShortImage) {
  const std::string image = test::SampleImage(2 * 1024 * 1024, 13);
  auto damaged = [](std::string bytes) {
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    return bytes;
  };
  auto cut = [](const std::string& bytes) { return bytes.substr(0, bytes.size() * 2 / 3); };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"xz, damaged", damaged(test::XzPack(image))},
      {"gzip, damaged", damaged(test::GzipPack(image))},
      {"gzip, cut", cut(test::GzipPack(image))},
      {"zstd, damaged", damaged(test::ZstdPack(image))},
      {"zstd without sizes, cut", cut(test::ZstdPack(image, 1, false))},
      {"bzip2, damaged", damaged(test::Bzip2Pack(image))},
      {"bzip2, cut", cut(test::Bzip2Pack(image))},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / "image";
    test::WriteFile(path, c.bytes);
    ImageInfo info = CheckImage(path);
    if (info.kind == ImageKind::Unusable) continue;  // refused before any write: as good
    std::string error;
    auto reader = OpenImageReader(path, info, &error);
    ASSERT_TRUE(reader) << c.what;
    ReadAll(*reader, 1024 * 1024, &error);
    EXPECT_EQ(error, "The compressed image is damaged or incomplete.") << c.what;
  }

  // A deflated zip member whose bytes were changed fails its CRC even where
  // it still inflates.
  std::string zip = test::ZipPack({{"disk.img", std::string(1 << 20, 'a')}});
  zip[40] = static_cast<char>(zip[40] ^ 1);
  const auto path = dir_.path() / "image.zip";
  test::WriteFile(path, zip);
  std::string error;
  auto reader = OpenImageReader(path, CheckImage(path), &error);
  ASSERT_TRUE(reader);
  ReadAll(*reader, 1024 * 1024, &error);
  EXPECT_EQ(error, "The compressed image is damaged or incomplete.");
}

}  // namespace
}  // namespace korvela::media
