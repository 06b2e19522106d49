#include "transfer/range_scheduler.h"

#include <algorithm>

namespace korvela::transfer {

RangeScheduler::RangeScheduler() : policy_(&RangeScheduler::RestOfTheFile) {}

std::optional<Claim> RangeScheduler::Next(const ByteRanges& present, std::optional<std::uint64_t> total) {
  auto claim = policy_(present, claimed_, total);
  if (claim) claimed_.push_back(*claim);
  return claim;
}

void RangeScheduler::Release(const Claim& claim) {
  const auto found = std::find_if(claimed_.begin(), claimed_.end(), [&](const Claim& held) {
    return held.first == claim.first && held.end == claim.end;
  });
  if (found != claimed_.end()) claimed_.erase(found);
}

std::optional<Claim> RangeScheduler::RestOfTheFile(const ByteRanges& present, const std::vector<Claim>& claimed,
                                                   std::optional<std::uint64_t> total) {
  if (!claimed.empty()) return std::nullopt;
  const std::uint64_t first = present.FromStart();
  // A file of known size that is whole still gets a claim: the request for
  // its rest is how the server confirms it (416).
  if (total && first > *total) return std::nullopt;
  return Claim{first, std::nullopt};
}

}  // namespace korvela::transfer
