#include "transfer/span_sources.h"

#include <algorithm>
#include <iterator>

namespace korvela::transfer {

void SpanSources::Wrote(ByteSpan span, const std::string& source) {
  if (span.Empty()) return;
  // Most writes continue the same source's last span: it grows in place.
  auto next = spans_.lower_bound(span.begin);
  if (next != spans_.begin()) {
    auto before = std::prev(next);
    if (before->second.end == span.begin && before->second.source == source &&
        (next == spans_.end() || next->first >= span.end)) {
      before->second.end = span.end;
      return;
    }
  }
  Forget(span);
  spans_[span.begin] = Entry{span.end, source};
}

std::map<std::string, std::uint64_t> SpanSources::SentBy(ByteSpan span) const {
  std::map<std::string, std::uint64_t> sent;
  auto it = spans_.upper_bound(span.begin);
  if (it != spans_.begin()) --it;
  for (; it != spans_.end() && it->first < span.end; ++it) {
    const std::uint64_t begin = std::max(it->first, span.begin);
    const std::uint64_t end = std::min(it->second.end, span.end);
    if (end > begin) sent[it->second.source] += end - begin;
  }
  return sent;
}

void SpanSources::Forget(ByteSpan span) {
  if (span.Empty()) return;
  auto it = spans_.upper_bound(span.begin);
  if (it != spans_.begin()) --it;
  while (it != spans_.end() && it->first < span.end) {
    const std::uint64_t begin = it->first;
    const Entry entry = it->second;
    if (entry.end <= span.begin) {
      ++it;
      continue;
    }
    it = spans_.erase(it);
    if (begin < span.begin) spans_[begin] = Entry{span.begin, entry.source};
    if (entry.end > span.end) {
      spans_[span.end] = Entry{entry.end, entry.source};
      break;
    }
  }
}

}  // namespace korvela::transfer
