#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "transfer/download_run.h"
#include "transfer/mirror_choice.h"
#include "transfer/piece_failures.h"
#include "transfer/piece_hashes.h"

// What the piece checks of one download's run do to it: which spans go to
// the checker, and what a bad piece costs: its span is fetched again, the
// source that sent it may be left out, and hashes that fail from every
// source are given up.

namespace korvela::transfer::detail {

void Run::StartPieceChecks(const MetalinkPieces& metalink, std::uint64_t total) {
  if (finished_ || checker_.Started()) return;
  // Hashes that come once the file is whole would only hold up its end:
  // the whole file's check is there for it.
  if (Sink().Present().Contains(0, total)) return;
  PieceHashes hashes(total, metalink.length, metalink.algorithm, metalink.hashes);
  if (!hashes.Usable()) return;
  const std::uint64_t length = hashes.PieceLength();
  if (!checker_.Start(std::move(hashes), [this](const PieceChecker::Checked& checked) { PieceChecked(checked); })) {
    return;
  }
  // Claims fall on the pieces' bounds from now on, so that a piece is
  // mostly the work of one source.
  rules_.align = length;
  Sink().StartPieceChecks();
  // What the file holds already is checked too: data of an earlier run, or
  // of this one before the hashes were known.
  for (const auto& range : Sink().Present().Ranges()) {
    checker_.QueueCompleted({range.first, range.end}, Sink().Present(), Sink().Fd());
  }
}

void Run::SpanWritten(std::uint64_t first, std::uint64_t end) {
  checker_.QueueCompleted({first, end}, Sink().Present(), Sink().Fd());
}

void Run::PieceChecked(const PieceChecker::Checked& checked) {
  std::lock_guard lock(split_mutex_);
  // Whatever comes of it, the first connection may be waiting for it.
  connection_ended_.notify_all();
  const auto& check = checked.check;
  const bool good = check.verdict == PieceHashes::Verdict::Good;
  if (finished_ || !checker_.Settle(checked, good)) return;
  const ByteSpan piece = checked.piece;
  if (good) {
    Sink().PiecePassed(piece.begin, piece.end);
    return;
  }
  if (check.verdict == PieceHashes::Verdict::Unreadable) {
    // The part cannot be read back: as a write that failed, the download
    // stops with the reason and Resume tries again.
    if (extra_write_error_ == 0) extra_write_error_ = EIO;
    return;
  }
  const std::string source = Blamed(piece);
  const bool original = MirrorChoice::Key(source) == MirrorChoice::Key(setup_.request.address);
  const auto decision = piece_failures_.PieceFailed(checked.index, MirrorChoice::Key(source), original);
  // The span leaves the map of finished ranges (and so the state file) and
  // is fetched again by whoever takes the next claim.
  span_sources_.Forget(piece);
  const auto dropped = Sink().DropPiece(piece.begin, piece.end);
  if (dropped.rewound) {
    // The first connection's answer goes on past the span: it ends, and
    // its run goes on with the claims, the span among them.
    lead_rewound_ = true;
    lead_reached_end_ = true;
  }
  switch (decision.action) {
    case PieceFailures::Action::Refetch:
      break;
    case PieceFailures::Action::DropSourceAndRefetch: {
      const std::string reason = "A mirror was left out. " + decision.reason;
      connections_.DropMirror(source, reason);
      KeepSourcesInState();
      RunEvent note{RunEvent::Kind::Note};
      note.text = reason;
      Emit(std::move(note));
      TellSources();
      break;
    }
    case PieceFailures::Action::DistrustHashes:
      DistrustPieceHashes(decision.reason);
      break;
  }
}

void Run::DistrustPieceHashes(const std::string& reason) {
  checker_.GiveUp();
  // What mirrors wrote was trusted for the checks to come: what none has
  // passed is fetched again from the original.
  DropMirrorData({});
  Sink().StopPieceChecks();
  rules_.align = 0;
  original_only_ = true;
  one_connection_only_ = true;
  connections_.GiveBackAll();
  RunEvent note{RunEvent::Kind::Note};
  note.text = reason;
  Emit(std::move(note));
}

std::string Run::Blamed(ByteSpan piece) const {
  const auto sent = span_sources_.SentBy(piece);
  const std::string original = MirrorChoice::Key(setup_.request.address);
  std::string blamed;
  std::uint64_t most = 0;
  for (const auto& [source, bytes] : sent) {
    if (MirrorChoice::Key(source) == original) continue;
    if (bytes > most) {
      most = bytes;
      blamed = source;
    }
  }
  return blamed.empty() ? setup_.request.address : blamed;
}

void Run::WaitForChecks() {
  // A pause or a cancel does not wait for the checks: what has not passed
  // is not vouched for, and a later run checks it again.
  checker_.WaitUntilIdle([this] { return StopRequested(); });
}

void Run::StopPieceChecker() {
  {
    std::lock_guard lock(split_mutex_);
    finished_ = true;
  }
  checker_.Stop();
}

}  // namespace korvela::transfer::detail
