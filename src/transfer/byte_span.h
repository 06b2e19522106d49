#pragma once

#include <cstdint>
#include <vector>

namespace korvela::transfer {

// Bytes [begin, end) of a file.
struct ByteSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t Size() const { return end > begin ? end - begin : 0; }
  bool Empty() const { return end <= begin; }
  bool operator==(const ByteSpan&) const = default;
};

// The spans sorted by their start, with those that overlap or touch made
// one and empty ones left out.
std::vector<ByteSpan> MergedSpans(std::vector<ByteSpan> spans);

// The spans without the bytes of `removed`, merged as above: what is left of
// the map of finished spans when a piece is to be fetched again.
std::vector<ByteSpan> SpansWithout(const std::vector<ByteSpan>& spans, ByteSpan removed);

// The parts of `whole` that none of `taken` covers, in order.
std::vector<ByteSpan> SpansMissing(ByteSpan whole, const std::vector<ByteSpan>& taken);

}  // namespace korvela::transfer
