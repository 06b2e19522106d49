#include "transfer/byte_ranges.h"

#include <algorithm>

namespace korvela::transfer {

ByteRanges::ByteRanges(std::vector<ByteRange> ranges) {
  for (const auto& range : ranges) Add(range.first, range.end);
}

void ByteRanges::Add(std::uint64_t first, std::uint64_t end) {
  if (end <= first) return;
  // The first range that ends at or after `first` may touch the new one.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), first,
                             [](const ByteRange& range, std::uint64_t at) { return range.end < at; });
  auto last = it;
  while (last != ranges_.end() && last->first <= end) {
    first = std::min(first, last->first);
    end = std::max(end, last->end);
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, ByteRange{first, end});
}

void ByteRanges::CutAt(std::uint64_t end) {
  std::erase_if(ranges_, [end](const ByteRange& range) { return range.first >= end; });
  if (!ranges_.empty() && ranges_.back().end > end) ranges_.back().end = end;
}

void ByteRanges::Remove(std::uint64_t first, std::uint64_t end) {
  if (end <= first) return;
  std::vector<ByteRange> kept;
  kept.reserve(ranges_.size() + 1);
  for (const auto& range : ranges_) {
    if (range.end <= first || range.first >= end) {
      kept.push_back(range);
      continue;
    }
    if (range.first < first) kept.push_back({range.first, first});
    if (range.end > end) kept.push_back({end, range.end});
  }
  ranges_ = std::move(kept);
}

std::uint64_t ByteRanges::FromStart() const {
  return !ranges_.empty() && ranges_.front().first == 0 ? ranges_.front().end : 0;
}

std::uint64_t ByteRanges::Covered() const {
  std::uint64_t sum = 0;
  for (const auto& range : ranges_) sum += range.Size();
  return sum;
}

bool ByteRanges::Contains(std::uint64_t first, std::uint64_t end) const {
  if (end <= first) return true;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const ByteRange& range) { return range.first <= first && end <= range.end; });
}

bool ByteRanges::Overlaps(std::uint64_t first, std::uint64_t end) const {
  if (end <= first) return false;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const ByteRange& range) { return range.first < end && first < range.end; });
}

std::optional<std::uint64_t> ByteRanges::FirstFrom(std::uint64_t from) const {
  for (const auto& range : ranges_) {
    if (range.end > from) return std::max(range.first, from);
  }
  return std::nullopt;
}

std::vector<ByteRange> ByteRanges::Missing(std::uint64_t total) const {
  std::vector<ByteRange> missing;
  std::uint64_t at = 0;
  for (const auto& range : ranges_) {
    if (range.first >= total) break;
    if (range.first > at) missing.push_back({at, range.first});
    at = std::max(at, range.end);
  }
  if (at < total) missing.push_back({at, total});
  return missing;
}

std::optional<ByteRange> ByteRanges::LargestMissing(std::uint64_t total) const {
  std::optional<ByteRange> largest;
  for (const auto& range : Missing(total)) {
    if (!largest || range.Size() > largest->Size()) largest = range;
  }
  return largest;
}

}  // namespace korvela::transfer
