#include <gtest/gtest.h>

#include "media/drive.h"
#include "media/drive_filter.h"
#include "media/image_check.h"
#include "media/media_texts.h"

namespace korvela::media {
namespace {

DriveFacts UsbStick() {
  DriveFacts facts;
  facts.removable = true;
  facts.connection_bus = "usb";
  facts.media_available = true;
  facts.size = 32'000'000'000;
  facts.has_whole_disk_block = true;
  return facts;
}

TEST(DriveFilterTest, ListsPluggableDrivesWithMediaAndPassesOverTheRest) {
  struct Case {
    const char* what;
    void (*change)(DriveFacts&);
    bool listed;
  };
  const Case cases[] = {
      {"a USB stick", [](DriveFacts&) {}, true},
      {"a USB disk that says it is not removable", [](DriveFacts& f) { f.removable = false; }, true},
      {"an SD card reader on SDIO", [](DriveFacts& f) { f.removable = false, f.connection_bus = "sdio"; }, true},
      {"a card reader on another bus with removable media",
       [](DriveFacts& f) { f.removable = false, f.connection_bus = "", f.media_removable = true; }, true},
      {"an internal SATA disk", [](DriveFacts& f) { f.removable = false, f.connection_bus = "ata"; }, false},
      {"an internal NVMe disk", [](DriveFacts& f) { f.removable = false, f.connection_bus = ""; }, false},
      {"a card reader with no card", [](DriveFacts& f) { f.media_available = false; }, false},
      {"a USB DVD writer", [](DriveFacts& f) { f.optical = true; }, false},
      {"a drive of size zero", [](DriveFacts& f) { f.size = 0; }, false},
      {"a drive without a whole-disk block device", [](DriveFacts& f) { f.has_whole_disk_block = false; }, false},
      {"a drive udisks marks as a system device", [](DriveFacts& f) { f.hint_system = true; }, false},
      {"a drive udisks is told to ignore", [](DriveFacts& f) { f.hint_ignore = true; }, false},
  };
  for (const Case& c : cases) {
    DriveFacts facts = UsbStick();
    c.change(facts);
    EXPECT_EQ(IsWritableTarget(facts), c.listed) << c.what;
  }
}

TEST(DriveFilterTest, RowsAndQuestionsNameTheDriveAndItsSizeInDecimalUnits) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {
      {999, "999 bytes"},          {1000, "1.0 kB"},        {512'000'000, "512.0 MB"},    {4'700'000'000, "4.7 GB"},
      {31'999'000'000, "32.0 GB"}, {999'960'000, "1.0 GB"}, {2'000'000'000'000, "2.0 TB"}};
  for (const auto& size : sizes) EXPECT_EQ(DriveSizeText(size.bytes), size.text) << size.bytes;

  Drive drive;
  drive.vendor = "SanDisk";
  drive.model = "Ultra";
  drive.size = 32'000'000'000;
  EXPECT_EQ(DriveLabel(drive), "SanDisk Ultra, 32.0 GB");
  EXPECT_EQ(EraseQuestion(drive), "Erase SanDisk Ultra (32.0 GB)?");
  drive.vendor.clear();
  EXPECT_EQ(DriveLabel(drive), "Ultra, 32.0 GB");
  drive.model.clear();
  EXPECT_EQ(DriveLabel(drive), "USB drive, 32.0 GB");
}

TEST(DriveFilterTest, AnImageLargerThanTheDriveIsRefusedInItsOwnWords) {
  ImageInfo image;
  image.size = 4'700'000'000;
  EXPECT_EQ(TooSmallText(image, 4'000'000'000), "The image needs 4.7 GB; the drive holds only 4.0 GB.");
  EXPECT_EQ(TooSmallText(image, 4'700'000'000), "");
  // Sizes that round alike are told in bytes rather than as equal.
  image.size = 4'000'000'512;
  EXPECT_EQ(TooSmallText(image, 4'000'000'000),
            "The image needs 4000000512 bytes; the drive holds only 4000000000 bytes.");
  // Not known before unpacking: the write finds out.
  image.size.reset();
  EXPECT_EQ(TooSmallText(image, 1), "");
}

}  // namespace
}  // namespace korvela::media
