#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace korvela::transfer {

// A half-open run of bytes of a file: [first, end).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;

  std::uint64_t Size() const { return end - first; }
  bool operator==(const ByteRange&) const = default;
};

// Which bytes of a file are there: disjoint ranges in order, touching ones
// joined. With one connection it is one range from byte 0; with several,
// the holes between them are what is still to come.
class ByteRanges {
 public:
  ByteRanges() = default;
  explicit ByteRanges(std::vector<ByteRange> ranges);

  // Marks [first, end) as present; an empty range changes nothing.
  void Add(std::uint64_t first, std::uint64_t end);
  void Clear() { ranges_.clear(); }
  // Keeps only the bytes before `end`.
  void CutAt(std::uint64_t end);
  // Marks [first, end) as missing again; the ranges around it stay.
  void Remove(std::uint64_t first, std::uint64_t end);

  bool Empty() const { return ranges_.empty(); }
  const std::vector<ByteRange>& Ranges() const { return ranges_; }
  // How many bytes from byte 0 on are present without a gap.
  std::uint64_t FromStart() const;
  // How many bytes are present in all.
  std::uint64_t Covered() const;
  // Whether every byte of [first, end) is present.
  bool Contains(std::uint64_t first, std::uint64_t end) const;
  // Whether any byte of [first, end) is present.
  bool Overlaps(std::uint64_t first, std::uint64_t end) const;
  // The first present byte at or after `from`, or nothing.
  std::optional<std::uint64_t> FirstFrom(std::uint64_t from) const;
  // The bytes of [0, total) that are missing, in order.
  std::vector<ByteRange> Missing(std::uint64_t total) const;
  // The largest missing range of [0, total), or nothing when all are there.
  std::optional<ByteRange> LargestMissing(std::uint64_t total) const;

  bool operator==(const ByteRanges&) const = default;

 private:
  std::vector<ByteRange> ranges_;
};

}  // namespace korvela::transfer
