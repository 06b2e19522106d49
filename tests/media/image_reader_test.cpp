#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <map>

#include "media/image_check.h"
#include "media/image_reader.h"
#include "support/image_fixtures.h"
#include "support/random_bytes.h"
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

using Packer = std::function<std::string(const std::string&)>;

// Packs random bytes to an exact packed length, so that the stream after
// them starts at a chosen offset of the file: a large stream that packs to
// about 1500 bytes less, then a small one that fills the gap. Random bytes
// pack to about their own length, give or take a few bytes of tables, so
// among the small lengths and a few large ones one pair lands.
class ExactPacker {
 public:
  explicit ExactPacker(Packer pack) : pack_(std::move(pack)), small_noise_(test::RandomBytes(2500, 7)) {
    for (std::size_t length = 0; length < small_noise_.size(); ++length) {
      small_length_of_.try_emplace(pack_(small_noise_.substr(0, length)).size(), length);
    }
  }

  // The packed bytes, `packed_size` long, and in `data` what they unpack to.
  std::string Pack(std::size_t packed_size, unsigned seed, std::string* data) const {
    const std::string noise = test::RandomBytes(packed_size + 4096, seed);
    std::size_t length = packed_size - 2500;
    std::string large = pack_(noise.substr(0, length));
    // One correction aims the large stream at 1500 bytes short.
    length = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(length) + static_cast<std::ptrdiff_t>(packed_size) -
                                      1500 - static_cast<std::ptrdiff_t>(large.size()));
    for (int attempt = 0; attempt < 30; ++attempt, ++length) {
      large = pack_(noise.substr(0, length));
      if (large.size() >= packed_size) break;
      const auto small = small_length_of_.find(packed_size - large.size());
      if (small != small_length_of_.end()) {
        *data = noise.substr(0, length) + small_noise_.substr(0, small->second);
        return large + pack_(small_noise_.substr(0, small->second));
      }
    }
    ADD_FAILURE() << "no lengths pack to " << packed_size << " bytes";
    return {};
  }

 private:
  Packer pack_;
  std::string small_noise_;
  std::map<std::size_t, std::size_t> small_length_of_;
};

// An .xz of one block whose header claims a dictionary of 3 GiB: the
// dictionary byte of its LZMA2 filter changed, and the header's CRC-32
// made again. liblzma would reserve the dictionary before the first byte.
std::string WithHugeXzDictionary(std::string xz) {
  constexpr std::size_t kBlock = 12;  // after the stream header
  const std::size_t size = (static_cast<unsigned char>(xz[kBlock]) + 1) * 4;
  EXPECT_EQ(xz.substr(kBlock + 1, 3), std::string("\x00\x21\x01", 3)) << "one LZMA2 filter, no sizes";
  xz[kBlock + 4] = 39;
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(&xz[kBlock]), size - 4));
  for (int i = 0; i < 4; ++i) xz[kBlock + size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

// A zstd frame without a content size whose window descriptor asks for
// 2^`log` bytes.
std::string WithZstdWindow(std::string zst, int log) {
  EXPECT_EQ(zst[4] & 0x20, 0) << "a window descriptor follows";
  zst[5] = static_cast<char>((log - 10) << 3);
  return zst;
}

class ImageReaderTest : public ::testing::Test {
 protected:
  std::string Unpack(const std::string& bytes, std::size_t block, std::string* error,
                     const ReaderOptions& options = {}) {
    const auto path = dir_.path() / "image";
    test::WriteFile(path, bytes);
    const ImageInfo info = CheckImage(path);
    // Refused before any write: the check's words are the error.
    if (info.kind == ImageKind::Unusable) {
      *error = info.error;
      return {};
    }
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
      // Nothing but the CRC-32 tells the changed byte of a stored member.
      {"zip, stored, damaged", damaged(test::ZipPack({{"disk.img", image, false}}))},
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

TEST_F(ImageReaderTest, StreamsThatMeetAtAStepOfTheInputAreAllUnpackedAndBytesAfterTheLastAreDamage) {
  // pigz and pbzip2 write a stream for each block; wherever one ends, in
  // particular a byte or two before the reader's next 1 MiB of input, the
  // next one is read, and what follows the last one is no image.
  constexpr std::size_t kStep = 1024 * 1024;
  const struct {
    const char* what;
    Packer pack;
  } packings[] = {
      {"gzip", [](const std::string& data) { return test::GzipPack(data); }},
      {"bzip2", [](const std::string& data) { return test::Bzip2Pack(data); }},
  };
  const std::string first = test::SampleImage(1536 * 1024, 31);
  const std::string last = test::SampleImage(2 * 1024 * 1024 + 99, 32);
  for (const auto& packing : packings) {
    const ExactPacker exact(packing.pack);
    const std::string first_packed = packing.pack(first);
    const std::string last_packed = packing.pack(last);
    ASSERT_LT(first_packed.size() + 65536, kStep - 3) << packing.what;
    for (std::size_t boundary = kStep - 3; boundary <= kStep + 1; ++boundary) {
      SCOPED_TRACE(std::string(packing.what) + ", the second stream ending at " + std::to_string(boundary));
      std::string middle;
      const std::string middle_packed =
          exact.Pack(boundary - first_packed.size(), static_cast<unsigned>(boundary), &middle);
      const std::string head = first_packed + middle_packed;
      ASSERT_EQ(head.size(), boundary);
      for (std::size_t block : {std::size_t{65536 + 512}, std::size_t{4 * 1024 * 1024}}) {
        std::string error;
        const std::string out = Unpack(head + last_packed, block, &error);
        EXPECT_EQ(error, "") << "in blocks of " << block;
        EXPECT_TRUE(out == first + middle + last) << out.size() << " bytes of " << (first + middle + last).size();
      }
      const struct {
        const char* what;
        std::string after;
      } afters[] = {
          {"another file's bytes", "not an image, but text after it"},
          {"zeros", std::string(7, '\0')},
          {"one byte", "B"},
          {"the start of a stream, cut", last_packed.substr(0, 3)},
          {"a stream cut in its middle", last_packed.substr(0, last_packed.size() / 2)},
      };
      for (const auto& after : afters) {
        std::string error;
        Unpack(head + after.after, 4 * 1024 * 1024, &error);
        EXPECT_EQ(error, "The compressed image is damaged or incomplete.") << "then " << after.what;
      }
    }
  }
}

TEST_F(ImageReaderTest, XzAndZstdReadEveryStreamAndCallWhatFollowsTheLastOneDamage) {
  const std::string image = test::SampleImage(3 * 1024 * 1024 + 5, 33);
  const std::size_t cut = 1024 * 1024 - 1;
  const struct {
    const char* what;
    std::string streams;
    std::string junk;
  } cases[] = {
      {"xz", test::XzPack(image.substr(0, cut)) + test::XzPack(image.substr(cut)), "junk after the streams"},
      {"xz, in blocks", test::XzPack(image.substr(0, cut), 256 * 1024) + test::XzPack(image.substr(cut), 256 * 1024),
       std::string(3, '\0')},
      {"zstd", test::ZstdPack(image, 5), "junk after the frames"},
      {"zstd without sizes", test::ZstdPack(image, 3, false), std::string(5, '\0')},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_TRUE(Unpack(c.streams, 4 * 1024 * 1024, &error) == image) << c.what;
    EXPECT_EQ(error, "") << c.what;
    error.clear();
    Unpack(c.streams + c.junk, 4 * 1024 * 1024, &error);
    EXPECT_EQ(error, "The compressed image is damaged or incomplete.") << c.what << ", then junk";
  }
}

TEST_F(ImageReaderTest, APackingThatNeedsMoreMemoryThanTheWriteAllowsItselfIsRefusedWithThatReason) {
  const std::string image = test::SampleImage(1024 * 1024, 35);
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"xz with a dictionary of 3 GiB", WithHugeXzDictionary(test::XzPack(image)),
       "The image is packed in a way that needs too much memory to unpack while writing: unpack it first."},
      {"zstd with a window of 256 MiB", WithZstdWindow(test::ZstdPack(image, 1, false), 28),
       "The image is packed in a way that needs too much memory to unpack while writing: unpack it first."},
      // What the write allows itself, 128 MiB, is still read.
      {"zstd with a window of 128 MiB", WithZstdWindow(test::ZstdPack(image, 1, false), 27), ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::string out = Unpack(c.bytes, 4 * 1024 * 1024, &error);
    EXPECT_EQ(error, c.error) << c.what;
    if (*c.error == '\0') {
      EXPECT_TRUE(out == image) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvela::media
