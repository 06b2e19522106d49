#include "transfer/retry_policy.h"

#include <algorithm>

namespace korvela::transfer {

using namespace std::chrono_literals;

Refusal JudgeRefusal(long status, bool may_hand_back, bool had_data) {
  if (may_hand_back && !had_data && (status == 401 || status == 403 || status == 405)) return Refusal::HandBack;
  if ((status == 401 || status == 403 || status == 410) && had_data) return Refusal::Expired;
  if (status >= 500 || status == 408 || status == 429) return Refusal::Retry;
  return Refusal::Give;
}

RetryPolicy::RetryPolicy(const TransferOptions& options, Clock::time_point start)
    : options_(options), last_progress_(start) {}

std::optional<std::chrono::milliseconds> RetryPolicy::NextWait(bool made_progress, Clock::time_point now) {
  if (made_progress) {
    last_progress_ = now;
    tries_ = 0;
  }
  ++tries_;
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress_);
  if (idle >= options_.give_up_after) return std::nullopt;
  const auto& waits = options_.retry_waits;
  auto wait = waits.empty() ? std::chrono::milliseconds(30s)
                            : waits[std::min<std::size_t>(static_cast<std::size_t>(tries_ - 1), waits.size() - 1)];
  return std::min(wait, options_.give_up_after - idle);
}

}  // namespace korvela::transfer
