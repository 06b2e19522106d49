#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "media/udf_disc.h"
#include "media/wim_split.h"

namespace korvela::media {

// The limits of a Windows stick; the tests make them small.
struct StickLimits {
  // A file from this size on does not fit FAT32 and must be split.
  std::uint64_t fat_file_limit = kFat32FileLimit;
  // The largest part of a split install.wim.
  std::uint64_t wim_part_bytes = kDefaultWimPartBytes;
};

// What cannot be done, told apart for the tests and the window.
enum class StickProblem {
  None,
  CannotSplit,    // install.esd, or a solid install.wim, too large for FAT32
  FileTooLarge,   // another file too large for FAT32
  TooSmall,       // the drive cannot hold the files
  BadName,        // a name FAT cannot hold
  NoRoomToSplit,  // the in-flight folder cannot hold install.wim and its parts
  Damaged,        // the disc's UDF tree or install.wim cannot be read
  Io,             // a write or read on the stick failed (a pulled drive)
  Mismatch,       // a file read back different
  Cancelled,
};

struct StickCheck {
  StickProblem problem = StickProblem::None;
  std::string message;
  // Whether install.wim is split, and the bytes the stick gets.
  bool split_wim = false;
  std::uint64_t bytes = 0;
};

// Whether the disc's files can go onto a FAT32 partition of
// `partition_bytes`, with `inflight_free` bytes free in the folder that
// holds install.wim's copy while it is split. Reads nothing but the list.
StickCheck CheckStickFiles(const UdfDisc& disc, std::uint64_t partition_bytes,
                           std::optional<std::uint64_t> inflight_free, const StickLimits& limits);

// What the window says of the stick a disc makes: what it makes, and that
// Secure Boot can stay on when the disc brings its own UEFI loader
// (efi/boot/bootx64.efi, which Microsoft signs).
std::string WindowsStickHelp(const UdfDisc& disc);

// The stages of the copy, for progress.
enum class StickStage { Copying, Splitting, ReadingBack };
using StickProgress = std::function<void(StickStage, std::uint64_t done, std::uint64_t total)>;

// Copies every file of `disc` into `root` (the mounted partition), except
// an install.wim that must be split: that one is copied out into
// `inflight` and split from there into root/sources/install.swm,
// install2.swm... Every file is flushed with fsync, dropped from
// the page cache, read back and compared by SHA-256 with the bytes read
// from the disc (or from the split). The in-flight files are removed at the
// end whatever happened. Runs on the calling thread.
StickCheck CopyStickFiles(const UdfDisc& disc, const std::filesystem::path& root, const std::filesystem::path& inflight,
                          const StickLimits& limits, const StickProgress& progress, std::stop_token stop);

}  // namespace korvela::media
