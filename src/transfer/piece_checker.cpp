#include "transfer/piece_checker.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace korvela::transfer {

bool PieceChecker::Start(PieceHashes hashes, OnChecked checked) {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_ || !hashes.Usable()) return false;
  hashes_.emplace(std::move(hashes));
  checked_ = std::move(checked);
  states_.assign(hashes_->Count(), State::Open);
  try {
    thread_ = std::jthread([this](std::stop_token stop) { Work(stop); });
  } catch (const std::system_error&) {
    // Without a thread to check on, nothing is checked: the whole file's
    // check still gives the verdict.
    hashes_.reset();
    states_.clear();
    return false;
  }
  started_ = true;
  return true;
}

bool PieceChecker::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool PieceChecker::Checking() const {
  std::lock_guard lock(mutex_);
  return started_ && !given_up_ && !stopped_;
}

std::uint64_t PieceChecker::PieceLength() const {
  std::lock_guard lock(mutex_);
  return hashes_ ? hashes_->PieceLength() : 0;
}

void PieceChecker::QueueCompleted(ByteSpan span, const ByteRanges& present, int fd) {
  std::lock_guard lock(mutex_);
  if (!started_ || given_up_ || stopped_) return;
  const auto range = hashes_->PiecesOf(span);
  bool queued = false;
  for (std::size_t index = range.first; index < range.end; ++index) {
    if (states_[index] != State::Open) continue;
    const ByteSpan piece = hashes_->Piece(index);
    if (!present.Contains(piece.begin, piece.end)) continue;
    states_[index] = State::Queued;
    queue_.push_back({index, fd, generation_});
    queued = true;
  }
  if (queued) changed_.notify_all();
}

bool PieceChecker::Settle(const Checked& checked, bool good) {
  std::lock_guard lock(mutex_);
  if (checked.generation != generation_ || given_up_ || stopped_) return false;
  if (checked.index >= states_.size() || states_[checked.index] != State::Queued) return false;
  states_[checked.index] = good ? State::Good : State::Open;
  return true;
}

void PieceChecker::Restart() {
  std::lock_guard lock(mutex_);
  ++generation_;
  queue_.clear();
  std::fill(states_.begin(), states_.end(), State::Open);
  changed_.notify_all();
}

void PieceChecker::GiveUp() {
  std::lock_guard lock(mutex_);
  given_up_ = true;
  queue_.clear();
  changed_.notify_all();
}

ByteRanges PieceChecker::Passed() const {
  std::lock_guard lock(mutex_);
  ByteRanges passed;
  for (std::size_t index = 0; index < states_.size(); ++index) {
    if (states_[index] != State::Good) continue;
    const ByteSpan piece = hashes_->Piece(index);
    passed.Add(piece.begin, piece.end);
  }
  return passed;
}

void PieceChecker::WaitUntilIdle(const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  while (started_ && !given_up_ && !stopped_ && (!queue_.empty() || busy_)) {
    lock.unlock();
    if (give_up()) return;
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void PieceChecker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
  }
}

void PieceChecker::Work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
    if (stop.stop_requested()) return;
    const Job job = queue_.front();
    queue_.pop_front();
    if (given_up_ || job.generation != generation_ || states_[job.index] != State::Queued) continue;
    busy_ = true;
    Checked checked{job.index, hashes_->Piece(job.index), {}, job.generation};
    lock.unlock();
    // The piece is whole in the file and nobody writes into it while it is
    // queued: it is read without any lock, beside the connections. The
    // verdict reaches the owner with no lock of ours held.
    checked.check = hashes_->CheckPiece(job.fd, job.index);
    checked_(checked);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace korvela::transfer
