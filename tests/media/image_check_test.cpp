#include <gtest/gtest.h>

#include <sys/resource.h>

#include <glibmm/main.h>

#include <optional>

#include "media/image_check.h"
#include "media/media_texts.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "support/thread_failure.h"

namespace korvela::media {
namespace {

using test::IsoLayout;

class ImageCheckTest : public ::testing::Test {
 protected:
  ImageInfo Check(const std::string& bytes, const char* name = "image") {
    const auto path = dir_.path() / name;
    test::WriteFile(path, bytes);
    return CheckImage(path);
  }
  test::TempDir dir_;
};

TEST_F(ImageCheckTest, PackingIsToldFromTheBytesAndTheUnpackedSizeWhereTheFileSaysIt) {
  const std::string image = test::SampleImage(3 * 1024 * 1024 + 1234, 7);
  const struct {
    const char* what;
    std::string bytes;
    Compression compression;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"raw", image, Compression::None, image.size()},
      {"xz", test::XzPack(image), Compression::Xz, image.size()},
      {"xz in blocks", test::XzPack(image, 512 * 1024), Compression::Xz, image.size()},
      {"xz, two streams", test::XzPack(image.substr(0, 1000)) + test::XzPack(image.substr(1000)), Compression::Xz,
       image.size()},
      {"zstd", test::ZstdPack(image), Compression::Zstd, image.size()},
      {"zstd in three frames", test::ZstdPack(image, 3), Compression::Zstd, image.size()},
      {"zstd without sizes", test::ZstdPack(image, 1, false), Compression::Zstd, std::nullopt},
      {"gzip", test::GzipPack(image), Compression::Gzip, std::nullopt},
      {"bzip2", test::Bzip2Pack(image), Compression::Bzip2, std::nullopt},
      {"zip, deflated", test::ZipPack({{"disk.img", image}}), Compression::Zip, image.size()},
      {"zip, stored, beside a folder", test::ZipPack({{"images/", "", false}, {"images/disk.img", image, false}}),
       Compression::Zip, image.size()},
  };
  for (const auto& c : cases) {
    // The name says nothing: the bytes do.
    const ImageInfo info = Check(c.bytes, "download.bin");
    EXPECT_EQ(info.kind, c.compression == Compression::None ? ImageKind::Raw : ImageKind::Compressed) << c.what;
    EXPECT_EQ(info.compression, c.compression) << c.what;
    EXPECT_EQ(info.size, c.size) << c.what;
    EXPECT_EQ(info.file_size, c.bytes.size()) << c.what;
  }
}

TEST_F(ImageCheckTest, ACheckWithoutAThreadToRunOnIsAnUnusableImageWithTheReason) {
  const auto path = dir_.path() / "image.iso";
  test::WriteFile(path, test::SampleImage(64 * 1024, 1));
  std::optional<ImageInfo> checked;
  {
    test::ThreadCreationFails no_threads;
    CheckImageAsync(path, [&checked](ImageInfo info) { checked = std::move(info); });
  }
  auto context = Glib::MainContext::get_default();
  for (int i = 0; i < 1000 && !checked; ++i) context->iteration(false);
  ASSERT_TRUE(checked) << "the window hears of the check";
  EXPECT_EQ(checked->kind, ImageKind::Unusable);
  EXPECT_NE(checked->error.find("The image could not be checked"), std::string::npos) << checked->error;
}

TEST_F(ImageCheckTest, FilesThatCannotBeWrittenAsTheyAreRefusedWithAReason) {
  const std::string image = test::SampleImage(256 * 1024, 3);
  const std::string xz = test::XzPack(image);
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "The image file is empty."},
      {"an xz download cut short", xz.substr(0, xz.size() / 2), "The compressed image is damaged or incomplete."},
      {"a zip of two images", test::ZipPack({{"a.img", image}, {"b.img", image}}),
       "This zip file holds several files: unpack it and choose the image itself."},
      {"an encrypted zip", test::ZipPack({{"a.img", image, false, true}}),
       "The image in this zip file is encrypted: unpack it first."},
      {"a zip with nothing but a folder", test::ZipPack({{"a/", "", false}}), "This zip file holds no image."},
      {"a zip cut short", test::ZipPack({{"a.img", image}}).substr(0, 1000),
       "The zip file is damaged: its list of contents cannot be read."},
  };
  for (const auto& c : cases) {
    const ImageInfo info = Check(c.bytes);
    EXPECT_EQ(info.kind, ImageKind::Unusable) << c.what;
    EXPECT_EQ(info.error, c.error) << c.what;
  }
  EXPECT_EQ(CheckImage(dir_.path() / "missing.img").kind, ImageKind::Unusable);
  EXPECT_EQ(CheckImage(dir_.path()).error, "The image is not a file.");
}

TEST_F(ImageCheckTest, WindowsInstallationDiscsAreFoundInEachTreeAndHybridImagesAreNot) {
  const struct {
    const char* what;
    IsoLayout layout;
    ImageKind kind;
  } cases[] = {
      {"install.wim in ISO 9660", {IsoLayout::Tree::Iso9660, "install.wim", false}, ImageKind::WindowsInstaller},
      {"install.esd in ISO 9660", {IsoLayout::Tree::Iso9660, "install.esd", false}, ImageKind::WindowsInstaller},
      {"install.wim in Joliet only", {IsoLayout::Tree::JolietOnly, "install.wim", false}, ImageKind::WindowsInstaller},
      {"install.wim in UDF only, as Microsoft's images",
       {IsoLayout::Tree::UdfOnly, "install.wim", false},
       ImageKind::WindowsInstaller},
      {"install.esd in UDF only", {IsoLayout::Tree::UdfOnly, "install.esd", false}, ImageKind::WindowsInstaller},
      {"sources/ without an installer", {IsoLayout::Tree::Iso9660, "", false}, ImageKind::Raw},
      {"sources/ in UDF without an installer", {IsoLayout::Tree::UdfOnly, "", false}, ImageKind::Raw},
      {"a hybrid image with install.wim", {IsoLayout::Tree::Iso9660, "install.wim", true}, ImageKind::Raw},
  };
  for (const auto& c : cases) {
    const ImageInfo info = Check(test::MakeIsoImage(c.layout), "disc.iso");
    EXPECT_EQ(info.kind, c.kind) << c.what;
    if (c.kind == ImageKind::WindowsInstaller) {
      EXPECT_EQ(info.error, kWindowsImageText) << c.what;
    }
  }
  // An ordinary disk image with nothing of ISO 9660 in it.
  EXPECT_EQ(Check(test::SampleImage(1024 * 1024, 5)).kind, ImageKind::Raw);
}

// The largest resident set this process has had, in MiB.
long PeakResidentMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

TEST_F(ImageCheckTest, AUdfFolderIsReadOnlyAsFarAsItsSizeWhateverItsExtentClaims) {
  // The root folder's extent claims nearly 1 GiB, far past the end of this
  // small disc: the folder is its few bytes all the same, and the check
  // neither fails on the claim nor takes the memory it names.
  test::IsoLayout layout{test::IsoLayout::Tree::UdfOnly, "install.wim", false};
  layout.udf_root_extent = 0x3ffff800;
  const long before = PeakResidentMib();
  const ImageInfo info = Check(test::MakeIsoImage(layout), "Win11_English_x64.iso");
  EXPECT_EQ(info.kind, ImageKind::WindowsInstaller);
  EXPECT_EQ(info.error, kWindowsImageText);
  EXPECT_LT(PeakResidentMib() - before, 64) << "MiB taken by checking a disc of 640 KiB";
}

}  // namespace
}  // namespace korvela::media
