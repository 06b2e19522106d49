#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "transfer/byte_ranges.h"
#include "transfer/byte_span.h"
#include "transfer/piece_hashes.h"

namespace korvela::transfer {

// Checks a download's pieces against their hashes as they become whole in
// the part, on a thread of its own beside the network. It knows which
// pieces are waiting, being read or have passed; what a verdict does to the
// download is its owner's, told through the callback.
//
// The checker's lock guards only its own state and is never held while the
// callback runs, so the owner may call back into it from there under a lock
// of its own (the owner's lock first, then the checker's).
class PieceChecker {
 public:
  struct Checked {
    std::size_t index = 0;
    ByteSpan piece;
    PieceHashes::Check check;
    // The part as it was when the piece was queued; see Settle.
    unsigned generation = 0;
  };
  using OnChecked = std::function<void(const Checked& checked)>;

  PieceChecker() = default;
  PieceChecker(const PieceChecker&) = delete;
  PieceChecker& operator=(const PieceChecker&) = delete;
  ~PieceChecker() { Stop(); }

  // Begins checking with `hashes`, each verdict told to `checked` on the
  // checker's thread. False, and nothing is ever checked, when the hashes do
  // not fit the file, when checks began before (or were given up) or when no
  // thread can be started.
  bool Start(PieceHashes hashes, OnChecked checked);
  // Whether checks began once, whatever happened to them since.
  bool Started() const;
  // Checks began and were neither given up nor stopped.
  bool Checking() const;
  std::uint64_t PieceLength() const;

  // The pieces that `span` touches, lying whole in `present` and neither
  // waiting nor passed yet, are read from `fd` in turn. Nobody may write into
  // a piece from now until its verdict is settled.
  void QueueCompleted(ByteSpan span, const ByteRanges& present, int fd);

  // Called from the callback: whether `checked` still counts (the part has
  // not started over since and the checks go on); if so the piece passed
  // (`good`) or is open to be written and queued again.
  bool Settle(const Checked& checked, bool good);
  // The part starts over: checks under way are void and every piece is open.
  void Restart();
  // No more checks for this download: the queue is dropped. The pieces that
  // passed stay passed.
  void GiveUp();
  // The spans of the pieces that passed.
  ByteRanges Passed() const;

  // Waits until nothing is queued or being read, or until checks end, or
  // until `give_up` says so (asked at least every 100 ms).
  void WaitUntilIdle(const std::function<bool()>& give_up);
  // Ends the checker's thread and waits for it; call without a lock that the
  // callback takes. Later calls do nothing.
  void Stop();

 private:
  enum class State { Open, Queued, Good };
  struct Job {
    std::size_t index = 0;
    int fd = -1;
    unsigned generation = 0;
  };
  void Work(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PieceHashes> hashes_;
  OnChecked checked_;
  std::vector<State> states_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool started_ = false;
  bool given_up_ = false;
  bool stopped_ = false;
  unsigned generation_ = 0;
  // Last: it ends first, while what it touches is still there.
  std::jthread thread_;
};

}  // namespace korvela::transfer
