#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace korvela::core {

// The speed of work that counts up (bytes received, written or read back)
// over the last few seconds, and the time left at that speed. Downloads and
// writes measure with it, so that their figures mean the same thing. Used on
// one thread; the caller gives the clock's readings, so tests set them.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // An absurd total (a server announcing 2^64 bytes) is clamped here rather
  // than overflowing the seconds.
  static constexpr std::chrono::seconds kMaxTimeLeft = std::chrono::hours(24 * 365);

  explicit RateMeter(Clock::duration window = std::chrono::seconds(3)) : window_(window) {}

  // The count reached at `now`; counts never go down between Clear()s.
  void Add(Clock::time_point now, std::uint64_t count);
  // Forgets the past: a restart from another offset, a pause, a new phase.
  void Clear() { samples_.clear(); }

  // Units per second over the window; 0 until the samples span at least
  // `min_span` (and two of them exist).
  double PerSecond(Clock::duration min_span = Clock::duration::zero()) const;

  // What is left of `total` once `done` is reached, at `per_second`
  // (rounded up, at most kMaxTimeLeft); empty without a speed or when done.
  static std::optional<std::chrono::seconds> TimeLeft(std::uint64_t done, std::uint64_t total, double per_second);

 private:
  Clock::duration window_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace korvela::core
