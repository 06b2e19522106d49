#pragma once

// Private to transfer/: the run of one download (transfer_run.cpp), the
// extra connections it opens (extra_connections.cpp) and where its first
// request starts (navigation_start.cpp) share this class.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "transfer/checkpoint_worker.h"
#include "transfer/connection_set.h"
#include "transfer/curl_pump.h"
#include "transfer/metalink.h"
#include "transfer/mirror_choice.h"
#include "transfer/part_sink.h"
#include "transfer/piece_checker.h"
#include "transfer/piece_failures.h"
#include "transfer/piece_hashes.h"
#include "transfer/range_scheduler.h"
#include "transfer/range_source.h"
#include "transfer/range_split.h"
#include "transfer/retry_policy.h"
#include "transfer/span_sources.h"
#include "transfer/transfer_run.h"

namespace korvela::transfer::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
// The id of the connection that continues the data from byte 0.
inline constexpr int kLead = kLeadConnection;

class Run;

// The receiver of a connection that fetches a claimed range at its own
// offset: one more connection, or the first one once its own range is done.
class RangeReceiver final : public RangeSource::Receiver {
 public:
  RangeReceiver(Run& run, int id, std::string address, std::stop_token stop)
      : place(std::move(address)), run_(run), id_(id), stop_(std::move(stop)) {}
  bool OnAnswer(const Answer& answer) override;
  std::size_t OnData(const char* data, std::size_t size) override;
  bool OnTick(Clock::time_point now) override;
  bool StopRequested() const override;

  // The address it fetches from, for the record of who wrote which bytes.
  const std::string place;
  // The server refused this connection's request in a way that holds the
  // download to one connection.
  bool refused = false;
  // Told to give its range back (too slow beside the others).
  bool gave_back = false;
  std::uint64_t written = 0;
  // A mirror's first range, compared with these bytes of the original's
  // instead of written; `differs` once a byte did not match.
  std::optional<std::string> expected;
  bool differs = false;

 private:
  Run& run_;
  int id_;
  std::stop_token stop_;
};

// One download from start to end: the scheduler asks its source for the
// bytes the sink does not hold yet, attempt after attempt as the retry
// policy allows, and tells the GUI thread what happens, as one sum of
// progress at most every kReportInterval.
//
// Where the server shows that ranges work and enough of a file of known
// size is missing, more connections are opened (SplitRules), each taking a
// claim after claim from ChooseNextClaim: short ones in file order from the
// front of what nobody covers, then, in the end game, the second half of
// the largest range a connection has still to fetch; a claim that one
// takes from another's is cut from that one's under the same lock (the
// first connection's open-ended range once, when the second connection
// opens). Each connection's speed sizes its claims. The first connection
// appends the data from byte 0; the others write at their claims' offsets.
//
// Threads and locks: every callback of every connection runs on the pump's
// thread; the extra connections' own threads (between requests), the
// checkpoint thread, the metalink's thread and the checker's callback come
// in too. `split_mutex_` guards the sink, the first connection's range and
// the run's flags; the connection set (`connections_`) and the piece
// checker (`checker_`) keep their own state under locks of their own, taken
// after `split_mutex_` where both are held, never before it. Nothing slow
// runs on the pump's thread: the sync of a checkpoint and the state file
// after it go to the checkpoint thread (CheckpointAside), the read-backs for
// the digests to the digests' own thread (PartSink::CatchUp), the piece
// reads to the checker's.
class Run final : public RangeSource::Receiver {
 public:
  Run(RunSetup setup, std::shared_ptr<CurlPump> pump, std::string no_thread)
      : no_thread_(std::move(no_thread)),
        setup_(std::move(setup)),
        control_(*setup_.control),
        pump_(pump),
        source_(setup_.request, setup_.options, setup_.stall_timeout, std::move(pump)),
        retry_(setup_.options, Clock::now()),
        rules_(setup_.options.split),
        connections_(setup_.request.address, rules_) {}
  ~Run() {
    StopExtraConnections();
    StopPieceChecker();
  }
  void Execute();

  bool OnAnswer(const Answer& answer) override;
  std::size_t OnData(const char* data, std::size_t size) override;
  bool OnTick(Clock::time_point now) override;
  bool StopRequested() const override { return control_.command.load(std::memory_order_relaxed) != Command::None; }

  // For the connections that fetch claimed ranges.
  bool RangeAnswer(int id, const Answer& answer, RangeReceiver& receiver);
  std::size_t RangeData(int id, const char* data, std::size_t size, RangeReceiver& receiver);
  bool RangeTick(int id, Clock::time_point now, RangeReceiver& receiver);

 private:
  enum class End { Completed, Stopped, Paused, Failed, Fallback, InUse };
  struct Outcome {
    End end;
    std::string reason;
  };
  enum class Decision { Undecided, Write, Complete, Refused, Mismatch, NoSpace, WriteFailed };

  // The attempts and the end (transfer_run.cpp).
  std::optional<Outcome> Attempt();
  // Whether the navigation set out for another address than the browser's.
  bool StartsElsewhere() const;
  // On the pump's thread, for an answer to the request at the navigation's
  // start: whether it is the file; where it came from a mirror the way
  // named, the download goes on there.
  bool LandedOnTheFile(const Answer& answer);
  std::optional<Outcome> Judge(CURLcode code);
  void Finish(Outcome outcome);

  // The first connection's answers and data (first_connection.cpp).
  bool StartOver(const Answer& answer);
  bool Continue(const Answer& answer);
  void Accepted(const Answer& answer);
  // The mirrors of the first answer's Link headers, and the metalink it
  // names or the one beside the file; the caller holds split_mutex_.
  void FindOtherCopies(const Answer& answer);

  // Ticks, progress, checkpoints (run_ticks.cpp).
  void Report(Clock::time_point now, bool force);
  // Between attempts, on the download's own thread.
  void Checkpoint();
  // On the pump's thread: prepares a checkpoint and hands its sync to the
  // checkpoint thread, unless the last one is still under way.
  void CheckpointAside();
  void TakePage();
  void TakeDigests();
  void Emit(RunEvent event) { setup_.emit(std::move(event)); }
  PartSink& Sink() { return *sink_; }
  // What every connection's tick does; the caller holds split_mutex_.
  void CommonTick(Clock::time_point now);

  // Several connections (extra_connections.cpp); the callers hold
  // split_mutex_ unless said.
  SplitView View() const;
  void MaybeOpenConnection(Clock::time_point now);
  // Reads the metalink the first answer names on a thread of its own; its
  // mirrors join the choice when it describes this file. A metalink that
  // fails costs that one request and nothing else.
  void FetchMetalinkBeside(const std::string& address, std::uint64_t total);
  void HoldToOneConnection(const std::string& reason);
  // Without the lock: the mirror of connection `id` is left out for the rest
  // of the download, and the row says why.
  void LeaveMirrorOut(int id, const char* note);
  // The state file keeps the mirrors in use and those left out.
  void KeepSourcesInState();
  // Tells the row how many connections are at work, when that changed.
  void TellSources();
  // The first connection, asked for the rest of the file, takes back what
  // nobody holds behind its range.
  void ExtendLead();
  // Without the lock: the claims of one connection until none is left or
  // `stop` is asked.
  void WorkOnClaims(int id, RangeSource& source, bool mirror, const std::stop_token& stop);
  // Without the lock: the first connection's share once its own range has
  // ended, until every connection is done; whether the file is whole.
  bool FinishWithOtherConnections();
  bool FinishClaims();
  // Without the lock: ends the other connections and waits for them.
  void StopExtraConnections();

  // Whether a mirror serves the original's file (mirror_checks.cpp); the
  // callers hold split_mutex_ unless said.
  // The strongest of `hashes` (a metalink's, a Digest header's) becomes
  // the file's hash, which the digests then take as the data passes.
  void KnowFileHash(const std::vector<MetalinkHash>& hashes);
  // A mirror's answer of the right size whose Digest header contradicts the
  // file's hash.
  bool DigestContradicts(const Answer& answer) const;
  // Whether a mirror may write: its pieces are checked, the file's hash is
  // known, or its bytes matched the original's before.
  bool MirrorTrusted(const std::string& place) const;
  // Without the lock: a mirror without any hash to check its data against
  // fetches bytes the original sent first and writes only once they match;
  // false when it is not to be used.
  bool ProbeMirror(int id, RangeSource& source, const std::stop_token& stop);
  // Without the lock, once the file is whole and no connection is at work:
  // where mirrors wrote any of it that no piece check passed and the file's
  // hash is known, the file is checked against it; on a mismatch what mirrors wrote is dropped, to be
  // fetched again from the original (true).
  bool RefetchAfterFileHash();
  // What mirrors wrote that no piece check passed, each span with its writer.
  std::vector<std::pair<ByteSpan, std::string>> UncheckedMirrorSpans() const;
  // Drops from the part whatever mirrors wrote that no piece check passed;
  // the mirrors that wrote it are left out with `reason` where one is given.
  void DropMirrorData(const std::string& reason);

  // Piece hashes (piece_checks.cpp); the callers hold split_mutex_ unless
  // said. Checks begin once a metalink that fits names usable hashes; each
  // piece is checked once the last of its bytes is in the file, on the
  // checker's thread, and a bad one is fetched again.
  void StartPieceChecks(const MetalinkPieces& pieces, std::uint64_t total);
  // The sink took a span: the pieces it completes go to the checker.
  void SpanWritten(std::uint64_t first, std::uint64_t end);
  // On the checker's thread, without the lock.
  void PieceChecked(const PieceChecker::Checked& checked);
  void DistrustPieceHashes(const std::string& reason);
  // The source that gets the blame for a piece: the mirror that wrote most
  // of it, or else the original.
  std::string Blamed(ByteSpan piece) const;
  // Without the lock: until every piece given to the checker is checked.
  void WaitForChecks();
  // Without the lock: ends the checker and waits for it.
  void StopPieceChecker();
  bool Checking() const { return checker_.Checking(); }

  // Why the program's pump could not be started, when it could not.
  std::string no_thread_;
  RunSetup setup_;
  TransferControl& control_;
  std::shared_ptr<CurlPump> pump_;
  RangeSource source_;
  RetryPolicy retry_;
  RangeScheduler scheduler_;
  std::optional<PartSink> sink_;

  // Across attempts.
  bool ever_had_data_ = false;
  bool first_attempt_ = true;
  bool force_from_zero_ = false;
  bool insecure_redirect_ = false;
  unsigned digests_seen_ = 0;
  std::uint64_t reported_ = 0;
  Clock::time_point last_report_{};
  Clock::time_point last_checkpoint_{};

  // Within one attempt.
  Decision decision_ = Decision::Undecided;
  // The first connection's request began at the navigation's start.
  bool from_start_ = false;
  std::uint64_t offset_ = 0;
  long status_ = 0;
  std::string space_reason_;
  int write_error_ = 0;
  std::uint64_t last_received_ = 0;
  bool over_limit_ = false;
  bool excess_ = false;
  Clock::time_point last_flush_{};

  // Several connections.
  SplitRules rules_;
  std::mutex split_mutex_;
  // Whenever a connection ends a request, a piece is checked or the others
  // are told to stop; waited on with split_mutex_.
  std::condition_variable connection_ended_;
  // Set once the first answer showed that ranges work for a file of known
  // size.
  bool ranges_work_ = false;
  bool one_connection_only_ = false;
  // Where the first connection's range ends (kNoEnd: the end of the file)
  // and whether it is appending now.
  std::uint64_t lead_end_ = kNoEnd;
  bool lead_active_ = false;
  bool lead_open_ended_ = false;
  bool lead_reached_end_ = false;
  std::string sources_told_;
  // The original address is on this computer or the local network, by its
  // name or by where the first answer came from: so may its mirrors be.
  bool original_on_local_network_ = false;
  int extra_write_error_ = 0;
  // Only the original address, with one connection, from now on.
  bool original_only_ = false;
  // A piece of the first connection's data failed while it was appending:
  // its answer is ended, and the span is fetched again as a claim.
  bool lead_rewound_ = false;
  // The run has ended: nothing more is checked or started.
  bool finished_ = false;
  // The file's whole hash, when a metalink or a Digest header gives one,
  // and whether the file was checked against it.
  std::optional<MetalinkHash> file_hash_;
  bool file_hash_checked_ = false;
  // What a damaged piece costs its source, and who wrote which bytes.
  PieceFailures piece_failures_;
  SpanSources span_sources_;
  // Near the end: they go before the sink, while the threads they end may
  // still touch it.
  ConnectionSet connections_;
  PieceChecker checker_;
  // Near the end: it goes before the sink and the lock its checkpoints use.
  CheckpointWorker checkpoints_;
  // Last: it goes first, while what it touches is still there.
  std::jthread metalink_;
};

}  // namespace korvela::transfer::detail
