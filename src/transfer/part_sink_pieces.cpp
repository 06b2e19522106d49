#include "transfer/part_sink.h"

#include <algorithm>

// The part's side of the piece checks: which of its bytes wait for their
// piece's check, and what a damaged piece takes out of the map.

namespace korvela::transfer {

ByteRanges PartSink::Vouchable() const {
  // A piece that has not passed its check is not vouched for: a program
  // killed now fetches it again rather than trust it unchecked.
  ByteRanges vouched = written_;
  for (const auto& range : unchecked_.Ranges()) vouched.Remove(range.first, range.end);
  return vouched;
}

std::uint64_t PartSink::DigestFrontier() const {
  std::uint64_t end = written_.FromStart();
  if (const auto held = held_.FirstFrom(0)) end = std::min(end, *held);
  return end;
}

void PartSink::StartPieceChecks() {
  checking_ = true;
  unchecked_ = written_;
  held_ = written_;
  held_.Remove(0, fed_);
}

void PartSink::StopPieceChecks() {
  checking_ = false;
  unchecked_.Clear();
  held_.Clear();
}

void PartSink::PiecePassed(std::uint64_t first, std::uint64_t end) {
  unchecked_.Remove(first, end);
  held_.Remove(first, end);
}

PartSink::Dropped PartSink::DropPiece(std::uint64_t first, std::uint64_t end) {
  Dropped dropped;
  // What the buffer holds lies behind the piece; it goes out first, so that
  // the map is whole before the span leaves it.
  part_.Flush();
  if (first < part_.Flushed()) {
    part_.RewindTo(first);
    dropped.rewound = true;
  }
  written_.Remove(first, end);
  unchecked_.Remove(first, end);
  held_.Remove(first, end);
  if (first < fed_ && !digests_dropped_) {
    digests_dropped_ = true;
    dropped.digests_dropped = true;
  }
  return dropped;
}

}  // namespace korvela::transfer
