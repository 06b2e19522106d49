#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transfer/byte_span.h"

namespace korvela::transfer {

// Which source wrote which bytes of a download, so that a piece that fails
// its check can be laid at the door of the source that sent it. A span
// written again belongs to its new source.
class SpanSources {
 public:
  void Wrote(ByteSpan span, const std::string& source);
  // The sources whose bytes lie in `span`, with how many bytes of it each.
  std::map<std::string, std::uint64_t> SentBy(ByteSpan span) const;
  void Forget(ByteSpan span);
  // The spans whose source is not `source` (compared as `same` says), in
  // order.
  template <typename Same>
  std::vector<ByteSpan> SpansNotFrom(const std::string& source, Same same) const {
    std::vector<ByteSpan> spans;
    for (const auto& [begin, entry] : spans_) {
      if (!same(entry.source, source)) spans.push_back({begin, entry.end});
    }
    return spans;
  }
  void Clear() { spans_.clear(); }

 private:
  struct Entry {
    std::uint64_t end = 0;
    std::string source;
  };
  // By where each span begins; the spans do not overlap.
  std::map<std::uint64_t, Entry> spans_;
};

}  // namespace korvela::transfer
