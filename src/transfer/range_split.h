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
  // Six, as browsers open to one host: a server that holds each connection
  // to a rate is fetched from at six times it. One that refuses more than
  // it takes keeps those it took (see the extra connections).
  int connections_per_host = 6;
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
  // A claim holds about this long's worth of the speed of the connection
  // that takes it, at least min_split and at most max_claim (min_split when
  // that is larger): short enough that the run from byte 0 reaches each
  // claim soon after it is done, long enough that a request costs little.
  std::chrono::milliseconds claim_for{2'000};
  std::uint64_t max_claim = 64ull * 1024 * 1024;
};

// One connection at work: it claimed `claim` and has received the bytes up
// to `position` (claim.begin <= position <= claim.end); it stops at
// claim.end.
struct ConnectionClaim {
  int id = 0;
  ByteSpan claim;
  std::uint64_t position = 0;
  // Bytes a second lately; 0 while not known.
  double speed = 0;
  ByteSpan Remaining() const { return {position, claim.end}; }
};

// What the scheduler knows of a download: its size, the map of finished
// spans on disk and the connections at work; and the speed of the
// connection that asks for a claim (0 while not known: the median of the
// others' is taken then).
struct SplitView {
  std::uint64_t file_size = 0;
  std::vector<ByteSpan> finished;
  std::vector<ConnectionClaim> connections;
  double speed = 0;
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

// The next claim. The digests take the file in order from byte 0, and a
// range fetched ahead is hashed only once the run from byte 0 reaches it
// (read back then); so claims are handed out in file order, and short:
//
// - Front first: the first bytes nobody covers, ClaimLength() of them for
//   the asking connection's speed, the end on an `align` bound where that
//   fits, and the whole stretch where less than min_split would be left
//   behind it or where no other connection is at work. A connection whose claim reaches more than twice its own
//   ClaimLength() ahead of it (the first connection's open-ended request,
//   or a hole after a resume) is held to that length: the claim starts
//   there (on an `align` bound where that fits) and `shortens` it. Claims of
//   that length are never trimmed in this phase, so a connection's request
//   is cut at most once before the end game.
// - End game, once nothing is left that nobody covers: the second half of
//   the largest remaining part of a connection's claim, when that part is
//   at least twice min_split, split on an `align` bound where both parts
//   stay at least min_split. This is how a slow or stalled connection's
//   range is taken over at the end.
//
// Nothing when neither is left. A range given back lies free again and is
// handed out front first like any other.
std::optional<NextClaim> ChooseNextClaim(const SplitView& view, const SplitRules& rules);

// How long a claim is for a connection of `speed` bytes a second (0: not
// known, min_split).
std::uint64_t ClaimLength(const SplitRules& rules, double speed);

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
  // The connection's speed over its samples in the last speed_window, once
  // they span enough_window (or speed_window when that is shorter).
  std::optional<double> RecentSpeed(int id) const;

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
