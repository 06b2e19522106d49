#include "transfer/byte_span.h"

#include <algorithm>

namespace korvela::transfer {

std::vector<ByteSpan> MergedSpans(std::vector<ByteSpan> spans) {
  std::erase_if(spans, [](const ByteSpan& span) { return span.Empty(); });
  std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.begin < b.begin; });
  std::vector<ByteSpan> merged;
  for (const ByteSpan& span : spans) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::vector<ByteSpan> SpansWithout(const std::vector<ByteSpan>& spans, ByteSpan removed) {
  std::vector<ByteSpan> left;
  for (const ByteSpan& span : MergedSpans(spans)) {
    if (removed.Empty() || span.end <= removed.begin || span.begin >= removed.end) {
      left.push_back(span);
      continue;
    }
    if (span.begin < removed.begin) left.push_back({span.begin, removed.begin});
    if (span.end > removed.end) left.push_back({removed.end, span.end});
  }
  return left;
}

std::vector<ByteSpan> SpansMissing(ByteSpan whole, const std::vector<ByteSpan>& taken) {
  std::vector<ByteSpan> missing;
  std::uint64_t at = whole.begin;
  for (const ByteSpan& span : MergedSpans(taken)) {
    if (span.end <= at) continue;
    if (span.begin >= whole.end) break;
    if (span.begin > at) missing.push_back({at, span.begin});
    at = std::max(at, span.end);
    if (at >= whole.end) break;
  }
  if (at < whole.end) missing.push_back({at, whole.end});
  return missing;
}

}  // namespace korvela::transfer
