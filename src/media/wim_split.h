#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvela::media {

// The largest part of a split install.wim: under FAT32's 4 GiB file limit,
// with room for a resource that runs over the part size.
inline constexpr std::uint64_t kDefaultWimPartBytes = 3800ull << 20;
// Files from this size on do not fit FAT32.
inline constexpr std::uint64_t kFat32FileLimit = 4ull << 30;

enum class WimSplitError { None, CannotSplit, Damaged, Cancelled, Failed };

struct WimSplitResult {
  WimSplitError error = WimSplitError::None;
  // Words for the user when the split failed.
  std::string message;
  // The parts made, in order: install.swm, install2.swm, ...
  std::vector<std::filesystem::path> parts;
};

// Splits the WIM at `wim` into parts of at most `part_bytes` named after
// `first_part` (".../install.swm", then install2.swm, ...), with libwim.
// `progress` gets the bytes written and the total, from this thread. A
// solid WIM (and so an ESD) cannot be split. On any failure the parts made
// so far are removed.
WimSplitResult SplitWim(const std::filesystem::path& wim, const std::filesystem::path& first_part,
                        std::uint64_t part_bytes, const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                        std::stop_token stop);

}  // namespace korvela::media
