#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transfer/byte_span.h"

namespace korvela::transfer {

// How a download is split between connections. The scheduler asks; nothing
// here knows curl, files or threads, and time comes from the caller.
struct SplitRules {
  // No connection is given less than this of another's range.
  std::uint64_t min_split = 4ull * 1024 * 1024;
  // No connection is added while less than this is missing.
  std::uint64_t min_remaining = 32ull * 1024 * 1024;
  // Split points fall on multiples of this (the piece length, when pieces
  // are checked) where that leaves both parts large enough; 0 for none.
  std::uint64_t align = 0;
  int connections_per_host = 4;
  // A connection slower than this share of the others' median speed for
  // `slow_for` gives its range back; speeds are measured over the last
  // `speed_window`.
  double slow_share = 0.25;
  std::chrono::milliseconds slow_for{10'000};
  std::chrono::milliseconds speed_window{3'000};
  // A first connection at least this fast (bytes a second, measured over
  // each `enough_window`) is left alone: one connection is enough there,
  // and ranges fetched ahead would only make the digests wait for the data
  // that joins the run from byte 0 late. 0 splits whatever the speed.
  std::uint64_t enough_speed = 64ull * 1024 * 1024;
  std::chrono::milliseconds enough_window{500};
};

// One connection at work: it claimed `claim` and has received the bytes up
// to `position` (claim.begin <= position <= claim.end); it stops at
// claim.end.
struct ConnectionClaim {
  int id = 0;
  ByteSpan claim;
  std::uint64_t position = 0;
  ByteSpan Remaining() const { return {position, claim.end}; }
};

// What the scheduler knows of a download: its size, the map of finished
// spans on disk and the connections at work.
struct SplitView {
  std::uint64_t file_size = 0;
  std::vector<ByteSpan> finished;
  std::vector<ConnectionClaim> connections;
};

// A new connection's claim. When `shortens` names a connection, that
// connection's claim now ends at span.begin: the scheduler changes both
// under one lock, and gives up the new claim if that connection has got
// past span.begin in the meantime (it never writes beyond its end).
struct NextClaim {
  ByteSpan span;
  std::optional<int> shortens;
  bool operator==(const NextClaim&) const = default;
};

// The next claim: the largest part nobody has, either a span that no
// connection covers (taken whole), or the second half of the largest
// remaining part of a connection's claim, when that half is at least
// min_split. Nothing when neither is left.
std::optional<NextClaim> ChooseNextClaim(const SplitView& view, const SplitRules& rules);

// Whether to open one more connection to a host that already has
// `connections_to_host` open: ranges work on it, it has not been limited to
// one connection, at least min_remaining bytes are missing, the host is
// under its cap and there is a claim to give.
bool MayOpenConnection(const SplitView& view, int connections_to_host, bool ranges_work, bool one_connection_only,
                       const SplitRules& rules);

// What the first answer of a source shows about ranges.
struct FirstAnswerFacts {
  int status = 0;
  bool accepts_byte_ranges = false;  // Accept-Ranges: bytes
  std::optional<std::uint64_t> length;
  // A strong ETag or a Last-Modified date that If-Range can name.
  bool has_validator = false;
};
// Ranges work when the answer was 206, or a 200 that says it accepts byte
// ranges; both with a length and a validator, so that the parts fetched by
// several connections are known to be of the same file.
bool RangesWork(const FirstAnswerFacts& answer);

// What the answer on one more connection (or a later range) says.
struct RangeAnswerFacts {
  int status = 0;
  std::optional<std::uint64_t> range_start;  // from Content-Range
  std::optional<std::uint64_t> total;        // the file's size from Content-Range
  std::string validator;                     // the ETag, else Last-Modified
};
struct RangeAnswerVerdict {
  bool use = false;  // its body may be written at the asked offset
  // The server answers more than one connection badly: the rest of the run
  // uses one connection to it.
  bool one_connection_only = false;
  // The source does not serve the same file (another size): a mirror is
  // dropped for this download.
  bool drop_source = false;
  std::string reason;  // for the row and the log, when not used
};
// Judges the answer to a request for the range starting at `asked_start` of
// a file of `file_size` bytes whose validator on this source is
// `validator`. Nothing of a rejected answer is written.
RangeAnswerVerdict JudgeRangeAnswer(const RangeAnswerFacts& answer, std::uint64_t asked_start, std::uint64_t file_size,
                                    const std::string& validator);

// Watches the connections' speeds and says which have been slower than a
// share of the others' median for long enough to give their range back.
class SlowConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SlowConnectionWatch(const SplitRules& rules) : rules_(rules) {}

  // The bytes connection `id` has received in all, at `now`; given for every
  // connection at the same moments (a stalled one too, with the same count).
  void Sample(int id, std::uint64_t received, Clock::time_point now);
  // The connection has ended or has given its range back.
  void Forget(int id);
  // The connections that should give their range back now.
  std::vector<int> SlowOnes(Clock::time_point now);

 private:
  struct Track {
    std::vector<std::pair<Clock::time_point, std::uint64_t>> samples;
    std::optional<Clock::time_point> slow_since;
  };
  std::optional<double> Speed(const Track& track) const;

  SplitRules rules_;
  std::map<int, Track> tracks_;
};

}  // namespace korvela::transfer
