#pragma once

#include <cstdint>
#include <filesystem>
#include <set>

namespace korvela::media {

// The device numbers of the block devices a path lives on: its file
// system's device, what that device is made of (the slaves of an encrypted
// volume, LVM or RAID in /sys), the device a btrfs or other multi-device
// mount names in /proc/self/mountinfo, and the device under a loop device's
// backing file. Empty when the path cannot be examined.
std::set<std::uint64_t> DevicesHolding(const std::filesystem::path& path);

}  // namespace korvela::media
