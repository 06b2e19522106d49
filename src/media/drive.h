#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvela::media {

// One drive the user may write an image to, as UDisks2 describes it: the
// drive object, its whole-disk block object (the one OpenDevice is called
// on) and what the window shows of it.
struct Drive {
  // The UDisks2 object paths of the drive and of its whole-disk block device.
  std::string object_path;
  std::string block_object_path;
  std::string vendor;
  std::string model;
  // The size of the media in bytes, as the drive reports it (the write
  // takes the device's own figure once it is open).
  std::uint64_t size = 0;
  // Drive.CanPowerOff: the job powers the drive off when this holds and
  // ejects it otherwise.
  bool can_power_off = false;
  // The device file, "/dev/sdb".
  std::string device;
  // The block objects (the whole disk or its partitions) whose filesystem
  // is mounted now: each is unmounted before the open.
  std::vector<std::string> mounted_filesystems;
  // Drive.MediaAvailable, and the whole-disk block's Block.DeviceNumber (the
  // st_rdev of the device file): with the size and the block object, what
  // tells the medium the user confirmed from one swapped in after.
  bool media_available = false;
  std::uint64_t device_number = 0;

  bool operator==(const Drive&) const = default;
};

// True while `now` still shows the medium of `confirmed`: media present,
// the same size, the same whole-disk block object and device number. A card
// swapped in a reader keeps the drive object and changes one of these.
bool SameMedium(const Drive& confirmed, const Drive& now);

// "SanDisk Ultra, 32.0 GB": vendor and model (whichever of them the drive
// reports; "USB drive" when neither) and the size. The rows of the drive list.
std::string DriveLabel(const Drive& drive);
// "SanDisk Ultra": the drive's name without its size, for the question
// before erasing ("Erase SanDisk Ultra (32.0 GB)?").
std::string DriveName(const Drive& drive);
// A size in decimal units with one decimal, as drives are sold: "32.0 GB",
// "4.7 GB", "512.0 MB", "1.0 TB"; below 1 kB in bytes.
std::string DriveSizeText(std::uint64_t bytes);

}  // namespace korvela::media
