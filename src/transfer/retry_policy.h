#pragma once

#include <chrono>
#include <optional>

#include "transfer/transfer_request.h"

namespace korvela::transfer {

// What a refusal (an HTTP status that is not data) leads to.
enum class Refusal {
  HandBack,  // the engine fetches it instead (the first request, before any byte)
  Expired,   // the link has expired: paused, the data kept
  Retry,     // the server is busy or failing for now
  Give,      // paused (with data) or failed (without), with the status as the reason
};
Refusal JudgeRefusal(long status, bool may_hand_back, bool had_data);

// When a transfer tries again after a dropped connection, a stall or a
// server error: after the waits of the options (the last one repeating),
// until it has made no progress for `give_up_after`.
class RetryPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  RetryPolicy(const TransferOptions& options, Clock::time_point start);

  // An attempt has ended without an outcome; `made_progress` when it
  // brought data. The wait before the next attempt, or nothing when it is
  // time to give up.
  std::optional<std::chrono::milliseconds> NextWait(bool made_progress, Clock::time_point now);
  // How many attempts in a row brought nothing, for the row's note.
  int Tries() const { return tries_; }

 private:
  const TransferOptions& options_;
  Clock::time_point last_progress_;
  int tries_ = 0;
};

}  // namespace korvela::transfer
