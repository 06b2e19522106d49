#include "core/rate_meter.h"

#include <cmath>

namespace korvela::core {

void RateMeter::Add(Clock::time_point now, std::uint64_t count) {
  samples_.emplace_back(now, count);
  while (samples_.size() > 2 && now - samples_.front().first > window_) samples_.pop_front();
}

double RateMeter::PerSecond(Clock::duration min_span) const {
  if (samples_.size() < 2) return 0.0;
  const auto& [first_time, first_count] = samples_.front();
  const auto& [last_time, last_count] = samples_.back();
  const Clock::duration span = last_time - first_time;
  if (span <= Clock::duration::zero() || span < min_span || last_count < first_count) return 0.0;
  return static_cast<double>(last_count - first_count) / std::chrono::duration<double>(span).count();
}

std::optional<std::chrono::seconds> RateMeter::TimeLeft(std::uint64_t done, std::uint64_t total, double per_second) {
  if (per_second <= 0 || done >= total) return std::nullopt;
  // Clamped as a double: converting one beyond the range of the integer is
  // undefined.
  const double seconds = std::ceil(static_cast<double>(total - done) / per_second);
  const auto most = static_cast<double>(kMaxTimeLeft.count());
  return std::chrono::seconds(seconds >= most ? kMaxTimeLeft.count() : static_cast<long long>(seconds));
}

}  // namespace korvela::core
