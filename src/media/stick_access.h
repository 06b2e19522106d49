#pragma once

#include <functional>
#include <string>

#include "media/drive_access.h"

namespace korvela::media {

// The calls a Windows stick needs on the drive service beside DriveAccess's:
// a new partition table, one FAT32 partition, and its mount. Each is
// asynchronous and calls `done` exactly once on the calling thread's main
// context, also after Cancel().
class StickAccess {
 public:
  virtual ~StickAccess() = default;
  // Block.Format("gpt", {erase: zero, tear-down: true}) on the whole drive.
  virtual void FormatGpt(const std::string& block_object_path, std::function<void(AccessResult)> done) = 0;
  // PartitionTable.CreatePartitionAndFormat of one Basic Data partition over
  // the drive, as vfat labelled `label`; the new partition's block object.
  virtual void CreateFatPartition(const std::string& block_object_path, const std::string& label,
                                  std::function<void(AccessResult, std::string)> done) = 0;
  // Filesystem.Mount({}); where it is mounted.
  virtual void Mount(const std::string& block_object_path, std::function<void(AccessResult, std::string)> done) = 0;
  virtual void Cancel() = 0;
};

}  // namespace korvela::media
