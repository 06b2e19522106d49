#include "transfer/range_split.h"

#include <algorithm>

namespace korvela::transfer {

namespace {

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t align) {
  return align == 0 ? value : (value + align - 1) / align * align;
}

// The median speed of the connections whose speed is known; 0 when none is.
double MedianSpeed(const SplitView& view) {
  std::vector<double> speeds;
  for (const ConnectionClaim& connection : view.connections) {
    if (connection.speed > 0) speeds.push_back(connection.speed);
  }
  if (speeds.empty()) return 0;
  std::sort(speeds.begin(), speeds.end());
  const std::size_t middle = speeds.size() / 2;
  return speeds.size() % 2 ? speeds[middle] : (speeds[middle - 1] + speeds[middle]) / 2;
}

// Where a connection's share ends while claims are handed out front first:
// its claim's end, or, for a claim that reaches far ahead of it, the length
// it would be given now (on an `align` bound where that leaves the rest at
// least min_split).
std::uint64_t HeldEnd(const ConnectionClaim& connection, double median, const SplitRules& rules) {
  const std::uint64_t held = ClaimLength(rules, connection.speed > 0 ? connection.speed : median);
  if (connection.Remaining().Size() <= 2 * held) return connection.claim.end;
  const std::uint64_t end = connection.position + held;
  const std::uint64_t aligned = RoundUp(end, rules.align);
  return aligned < connection.claim.end && connection.claim.end - aligned >= rules.min_split ? aligned : end;
}

std::optional<NextClaim> FrontClaim(const SplitView& view, const SplitRules& rules) {
  const double median = MedianSpeed(view);
  std::vector<ByteSpan> taken = view.finished;
  std::vector<std::pair<ByteSpan, int>> held_back;  // the parts of far-reaching claims beyond their share
  for (const ConnectionClaim& connection : view.connections) {
    const std::uint64_t end = HeldEnd(connection, median, rules);
    taken.push_back({connection.claim.begin, end});
    if (end < connection.claim.end) held_back.push_back({{end, connection.claim.end}, connection.id});
  }
  const auto free = SpansMissing({0, view.file_size}, taken);
  if (free.empty()) return std::nullopt;
  const ByteSpan front = free.front();
  std::optional<int> shortens;
  for (const auto& [span, id] : held_back) {
    if (span.begin <= front.begin && front.begin < span.end) shortens = id;
  }
  const std::uint64_t length = ClaimLength(rules, view.speed > 0 ? view.speed : median);
  std::uint64_t end = front.end;
  // A connection alone takes the whole stretch: nobody else is there to
  // share it with, and one that joins later holds it to its length.
  if (!view.connections.empty() && front.Size() > length) {
    end = front.begin + length;
    if (const std::uint64_t aligned = RoundUp(end, rules.align); aligned <= front.end) end = aligned;
    // No sliver is left behind for a request of its own.
    if (front.end - end < rules.min_split) end = front.end;
  }
  return NextClaim{{front.begin, end}, shortens};
}

std::optional<NextClaim> EndGameClaim(const SplitView& view, const SplitRules& rules) {
  const ConnectionClaim* largest = nullptr;
  for (const ConnectionClaim& connection : view.connections) {
    if (connection.Remaining().Size() >= 2 * rules.min_split &&
        (!largest || connection.Remaining().Size() > largest->Remaining().Size())) {
      largest = &connection;
    }
  }
  if (!largest) return std::nullopt;
  const ByteSpan remaining = largest->Remaining();
  std::uint64_t split = remaining.begin + remaining.Size() / 2;
  if (rules.align > 0) {
    const std::uint64_t aligned = RoundUp(split, rules.align);
    if (aligned < remaining.end && remaining.end - aligned >= rules.min_split &&
        aligned - remaining.begin >= rules.min_split) {
      split = aligned;
    }
  }
  return NextClaim{{split, remaining.end}, largest->id};
}

}  // namespace

std::uint64_t ClaimLength(const SplitRules& rules, double speed) {
  const std::uint64_t least = std::max<std::uint64_t>(rules.min_split, 1);
  const std::uint64_t most = std::max(rules.max_claim, least);
  const double wanted = speed * std::chrono::duration<double>(rules.claim_for).count();
  if (!(wanted > static_cast<double>(least))) return least;
  if (wanted >= static_cast<double>(most)) return most;
  return static_cast<std::uint64_t>(wanted);
}

std::optional<NextClaim> ChooseNextClaim(const SplitView& view, const SplitRules& rules) {
  if (auto front = FrontClaim(view, rules)) return front;
  return EndGameClaim(view, rules);
}

bool MayOpenConnection(const SplitView& view, int connections_to_host, bool ranges_work, bool one_connection_only,
                       const SplitRules& rules) {
  if (!ranges_work || one_connection_only || connections_to_host >= rules.connections_per_host) return false;
  std::uint64_t finished = 0;
  for (const ByteSpan& span : MergedSpans(view.finished)) finished += std::min(span.end, view.file_size) - span.begin;
  if (view.file_size - std::min(finished, view.file_size) < rules.min_remaining) return false;
  return ChooseNextClaim(view, rules).has_value();
}

bool RangesWork(const FirstAnswerFacts& answer) {
  if (!answer.length || !answer.has_validator) return false;
  return answer.status == 206 || (answer.status == 200 && answer.accepts_byte_ranges);
}

RangeAnswerVerdict JudgeRangeAnswer(const RangeAnswerFacts& answer, std::uint64_t asked_start, std::uint64_t file_size,
                                    const std::string& validator) {
  RangeAnswerVerdict verdict;
  if (answer.status == 429 || answer.status == 503) {
    verdict.one_connection_only = true;
    verdict.reason = "The server refuses more connections (HTTP " + std::to_string(answer.status) + ").";
    return verdict;
  }
  if (answer.status == 200) {
    verdict.one_connection_only = true;
    verdict.reason = "The server ignores ranges on another connection.";
    return verdict;
  }
  if (answer.status != 206) {
    verdict.reason = "The server answered HTTP " + std::to_string(answer.status) + ".";
    return verdict;
  }
  if (answer.total && *answer.total != file_size) {
    verdict.drop_source = true;
    verdict.reason = "The server's file has another size (" + std::to_string(*answer.total) + " bytes).";
    return verdict;
  }
  if (!answer.range_start || *answer.range_start != asked_start || !answer.total) {
    verdict.one_connection_only = true;
    verdict.reason = "The server answered another range than the one asked for.";
    return verdict;
  }
  if (!validator.empty() && answer.validator != validator) {
    verdict.one_connection_only = true;
    verdict.reason = "The server names another version of the file on another connection.";
    return verdict;
  }
  verdict.use = true;
  return verdict;
}

void SlowConnectionWatch::Sample(int id, std::uint64_t received, Clock::time_point now) {
  Track& track = tracks_[id];
  track.samples.emplace_back(now, received);
  // One sample at or before the window's start is kept, so the window is
  // always spanned whole once the connection is old enough.
  const auto start = now - rules_.speed_window;
  while (track.samples.size() > 2 && track.samples[1].first <= start) track.samples.erase(track.samples.begin());
}

void SlowConnectionWatch::Forget(int id) { tracks_.erase(id); }

std::optional<double> SlowConnectionWatch::Speed(const Track& track) const {
  if (track.samples.size() < 2) return std::nullopt;
  const auto& [first_time, first_bytes] = track.samples.front();
  const auto& [last_time, last_bytes] = track.samples.back();
  // A connection younger than the window is not judged yet.
  if (last_time - first_time < rules_.speed_window) return std::nullopt;
  const double seconds = std::chrono::duration<double>(last_time - first_time).count();
  return static_cast<double>(last_bytes - std::min(first_bytes, last_bytes)) / seconds;
}

std::optional<double> SlowConnectionWatch::RecentSpeed(int id) const {
  const auto found = tracks_.find(id);
  if (found == tracks_.end() || found->second.samples.size() < 2) return std::nullopt;
  const auto& [first_time, first_bytes] = found->second.samples.front();
  const auto& [last_time, last_bytes] = found->second.samples.back();
  const auto span = last_time - first_time;
  if (span <= Clock::duration::zero() || span < std::min(rules_.enough_window, rules_.speed_window)) {
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(span).count();
  return static_cast<double>(last_bytes - std::min(first_bytes, last_bytes)) / seconds;
}

std::vector<int> SlowConnectionWatch::SlowOnes(Clock::time_point now) {
  std::map<int, double> speeds;
  for (const auto& [id, track] : tracks_) {
    if (const auto speed = Speed(track)) speeds[id] = *speed;
  }
  std::vector<int> slow;
  for (auto& [id, track] : tracks_) {
    const auto own = speeds.find(id);
    std::vector<double> others;
    for (const auto& [other, speed] : speeds) {
      if (other != id) others.push_back(speed);
    }
    if (own == speeds.end() || others.empty()) {
      track.slow_since.reset();
      continue;
    }
    std::sort(others.begin(), others.end());
    const std::size_t middle = others.size() / 2;
    const double median = others.size() % 2 ? others[middle] : (others[middle - 1] + others[middle]) / 2;
    if (own->second >= rules_.slow_share * median) {
      track.slow_since.reset();
      continue;
    }
    if (!track.slow_since) track.slow_since = now;
    if (now - *track.slow_since >= rules_.slow_for) slow.push_back(id);
  }
  return slow;
}

}  // namespace korvela::transfer
