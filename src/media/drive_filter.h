#pragma once

#include <cstdint>
#include <string>

namespace korvela::media {

// What the filter looks at, taken from a UDisks2 Drive object and its
// whole-disk Block object. A pure value, so the rule can be checked on a
// table of cases without a bus.
struct DriveFacts {
  // Drive.Removable, Drive.MediaRemovable, Drive.ConnectionBus ("usb",
  // "sdio", "ata", ...), Drive.MediaAvailable, Drive.Optical, Drive.Size.
  bool removable = false;
  bool media_removable = false;
  std::string connection_bus;
  bool media_available = false;
  bool optical = false;
  std::uint64_t size = 0;
  // Whether a whole-disk block object (a Block without Partition) belongs
  // to the drive at all, and its hints.
  bool has_whole_disk_block = false;
  bool hint_system = false;
  bool hint_ignore = false;
};

// True for a drive an image may be written to: removable or on USB/SDIO,
// with media, not optical, with a size above zero, and a whole-disk block
// device that is neither a system device nor one to ignore.
bool IsWritableTarget(const DriveFacts& facts);

}  // namespace korvela::media
