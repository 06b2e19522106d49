#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "transfer/byte_ranges.h"

namespace korvela::transfer {

// The bytes one source is asked for: from `first` to `end`, or to the end
// of the file when `end` is empty.
struct Claim {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> end;
};

// Hands the ranges of one download to its sources, so that no two fetch the
// same bytes. Today a download has one source, which is given everything
// from the end of the data from byte 0. The choice of the next range is a
// policy: one for several sources (say, the second half of the largest
// range that nobody works on) plugs in through SetPolicy.
class RangeScheduler {
 public:
  // The next range for a source, from what is on the disk, what other
  // sources hold and the file's size (when known); nothing when none is
  // left to give.
  using Policy = std::function<std::optional<Claim>(const ByteRanges& present, const std::vector<Claim>& claimed,
                                                    std::optional<std::uint64_t> total)>;

  RangeScheduler();
  void SetPolicy(Policy policy) { policy_ = std::move(policy); }

  // A range for a source, now held by it until Release.
  std::optional<Claim> Next(const ByteRanges& present, std::optional<std::uint64_t> total);
  void Release(const Claim& claim);
  const std::vector<Claim>& Claimed() const { return claimed_; }

  // The policy of one source: the rest of the file after the data from
  // byte 0, while nobody holds it.
  static std::optional<Claim> RestOfTheFile(const ByteRanges& present, const std::vector<Claim>& claimed,
                                            std::optional<std::uint64_t> total);

 private:
  Policy policy_;
  std::vector<Claim> claimed_;
};

}  // namespace korvela::transfer
