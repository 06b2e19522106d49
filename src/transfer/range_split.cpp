#include "transfer/range_split.h"

#include <algorithm>

namespace korvela::transfer {

std::optional<NextClaim> ChooseNextClaim(const SplitView& view, const SplitRules& rules) {
  std::vector<ByteSpan> taken = view.finished;
  for (const ConnectionClaim& connection : view.connections) taken.push_back(connection.claim);
  std::optional<ByteSpan> free_span;
  for (const ByteSpan& span : SpansMissing({0, view.file_size}, taken)) {
    if (!free_span || span.Size() > free_span->Size()) free_span = span;
  }

  const ConnectionClaim* largest = nullptr;
  for (const ConnectionClaim& connection : view.connections) {
    if (connection.Remaining().Size() >= 2 * rules.min_split &&
        (!largest || connection.Remaining().Size() > largest->Remaining().Size())) {
      largest = &connection;
    }
  }
  if (largest && (!free_span || largest->Remaining().Size() > free_span->Size())) {
    const ByteSpan remaining = largest->Remaining();
    std::uint64_t split = remaining.begin + remaining.Size() / 2;
    if (rules.align > 0) {
      const std::uint64_t aligned = (split + rules.align - 1) / rules.align * rules.align;
      if (aligned < remaining.end && remaining.end - aligned >= rules.min_split &&
          aligned - remaining.begin >= rules.min_split) {
        split = aligned;
      }
    }
    return NextClaim{{split, remaining.end}, largest->id};
  }
  if (free_span) return NextClaim{*free_span, std::nullopt};
  return std::nullopt;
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
