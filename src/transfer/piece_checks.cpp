#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "transfer/download_run.h"
#include "transfer/mirror_choice.h"
#include "transfer/piece_failures.h"
#include "transfer/piece_hashes.h"

// The piece checks of one download's run: which pieces are complete, the
// checker's thread that reads and hashes them beside the network, and what
// a bad piece costs: its span is fetched again, the source that sent it may
// be left out, and hashes that fail from every source are given up.

namespace korvela::transfer::detail {

void Run::StartPieceChecks(const MetalinkPieces& metalink, std::uint64_t total) {
  if (finished_ || pieces_ || pieces_distrusted_) return;
  // Hashes that come once the file is whole would only hold up its end:
  // the whole file's check is there for it.
  if (Sink().Present().Contains(0, total)) return;
  PieceHashes hashes(total, metalink.length, metalink.algorithm, metalink.hashes);
  if (!hashes.Usable()) return;
  pieces_.emplace(std::move(hashes));
  piece_states_.assign(pieces_->Count(), PieceState::Open);
  // Claims fall on the pieces' bounds from now on, so that a piece is
  // mostly the work of one source.
  rules_.align = pieces_->PieceLength();
  Sink().StartPieceChecks();
  // What the file holds already is checked too: data of an earlier run, or
  // of this one before the hashes were known.
  for (const auto& range : Sink().Present().Ranges()) QueueCompletedPieces(range.first, range.end);
  try {
    checker_ = std::jthread([this](std::stop_token stop) { CheckPieces(stop); });
  } catch (const std::system_error&) {
    // Without a thread to check on, nothing is checked: the whole file's
    // check still gives the verdict.
    Sink().StopPieceChecks();
    pieces_.reset();
    piece_states_.clear();
    check_queue_.clear();
    rules_.align = 0;
  }
}

void Run::SpanWritten(std::uint64_t first, std::uint64_t end) {
  if (Checking()) QueueCompletedPieces(first, end);
}

void Run::QueueCompletedPieces(std::uint64_t first, std::uint64_t end) {
  const auto range = pieces_->PiecesOf({first, end});
  bool queued = false;
  for (std::size_t index = range.first; index < range.end; ++index) {
    if (piece_states_[index] != PieceState::Open) continue;
    const ByteSpan piece = pieces_->Piece(index);
    if (!Sink().Present().Contains(piece.begin, piece.end)) continue;
    piece_states_[index] = PieceState::Queued;
    check_queue_.push_back(index);
    queued = true;
  }
  if (queued) checks_changed_.notify_all();
}

void Run::CheckPieces(std::stop_token stop) {
  std::unique_lock lock(split_mutex_);
  for (;;) {
    checks_changed_.wait(lock, [&] { return stop.stop_requested() || !check_queue_.empty(); });
    if (stop.stop_requested()) return;
    const std::size_t index = check_queue_.front();
    check_queue_.pop_front();
    if (!Checking() || piece_states_[index] != PieceState::Queued) continue;
    check_busy_ = true;
    const int fd = Sink().Fd();
    const unsigned generation = part_generation_;
    lock.unlock();
    // The piece is whole in the file and nobody writes into it while it is
    // queued: it is read without the lock, beside the connections.
    const auto check = pieces_->CheckPiece(fd, index);
    lock.lock();
    check_busy_ = false;
    if (generation == part_generation_ && Checking() && !finished_) PieceChecked(index, check);
    checks_changed_.notify_all();
    connection_ended_.notify_all();
  }
}

void Run::PieceChecked(std::size_t index, const PieceHashes::Check& check) {
  const ByteSpan piece = pieces_->Piece(index);
  if (check.verdict == PieceHashes::Verdict::Good) {
    piece_states_[index] = PieceState::Good;
    Sink().PiecePassed(piece.begin, piece.end);
    return;
  }
  if (check.verdict == PieceHashes::Verdict::Unreadable) {
    // The part cannot be read back: as a write that failed, the download
    // stops with the reason and Resume tries again.
    piece_states_[index] = PieceState::Open;
    if (extra_write_error_ == 0) extra_write_error_ = EIO;
    return;
  }
  const std::string source = Blamed(piece);
  const bool original = MirrorChoice::Key(source) == MirrorChoice::Key(setup_.request.address);
  const auto decision = piece_failures_.PieceFailed(index, MirrorChoice::Key(source), original);
  // The span leaves the map of finished ranges (and so the state file) and
  // is fetched again by whoever takes the next claim.
  piece_states_[index] = PieceState::Open;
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
      if (mirrors_) mirrors_->Drop(source, reason);
      KeepSourcesInState();
      CloseConnectionsTo(source);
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
  pieces_distrusted_ = true;
  check_queue_.clear();
  Sink().StopPieceChecks();
  rules_.align = 0;
  original_only_ = true;
  one_connection_only_ = true;
  for (const auto& claim : claims_) {
    if (claim.id != kLead) give_back_.insert(claim.id);
  }
  RunEvent note{RunEvent::Kind::Note};
  note.text = reason;
  Emit(std::move(note));
  checks_changed_.notify_all();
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

void Run::CloseConnectionsTo(const std::string& address) {
  const std::string key = MirrorChoice::Key(address);
  for (const auto& [id, place] : places_) {
    if (MirrorChoice::Key(place) == key) give_back_.insert(id);
  }
}

const std::string& Run::PlaceOf(int id) const {
  const auto found = places_.find(id);
  return found == places_.end() ? setup_.request.address : found->second;
}

bool Run::PlaceDropped(int id) const {
  if (!mirrors_) return false;
  const std::string key = MirrorChoice::Key(PlaceOf(id));
  const auto& dropped = mirrors_->Dropped();
  return std::any_of(dropped.begin(), dropped.end(),
                     [&](const DroppedMirror& mirror) { return MirrorChoice::Key(mirror.address) == key; });
}

void Run::WaitForChecks() {
  std::unique_lock lock(split_mutex_);
  // A pause or a cancel does not wait for the checks: what has not passed
  // is not vouched for, and a later run checks it again.
  while (Checking() && (!check_queue_.empty() || check_busy_) && !StopRequested()) {
    checks_changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Run::StopPieceChecker() {
  {
    std::lock_guard lock(split_mutex_);
    finished_ = true;
    if (checker_.joinable()) checker_.request_stop();
  }
  checks_changed_.notify_all();
  if (checker_.joinable()) checker_.join();
}

}  // namespace korvela::transfer::detail
