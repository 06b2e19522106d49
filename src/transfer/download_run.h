#pragma once

// Private to transfer/: the run of one download (transfer_run.cpp) and the
// extra connections it opens (extra_connections.cpp) share this class.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "transfer/checkpoint_worker.h"
#include "transfer/curl_pump.h"
#include "transfer/metalink.h"
#include "transfer/mirror_choice.h"
#include "transfer/part_sink.h"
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
inline constexpr int kLead = 0;

class Run;

// The receiver of a connection that fetches a claimed range at its own
// offset: one more connection, or the first one once its own range is done.
class RangeReceiver final : public RangeSource::Receiver {
 public:
  RangeReceiver(Run& run, int id) : run_(run), id_(id) {}
  bool OnAnswer(const Answer& answer) override;
  std::size_t OnData(const char* data, std::size_t size) override;
  bool OnTick(Clock::time_point now) override;
  bool StopRequested() const override;

  // The server refused this connection's request in a way that holds the
  // download to one connection.
  bool refused = false;
  // Told to give its range back (too slow beside the others).
  bool gave_back = false;
  std::uint64_t written = 0;

 private:
  Run& run_;
  int id_;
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
// opens). Each connection's speed (SlowConnectionWatch::RecentSpeed) sizes
// its claims. The first connection appends the data
// from byte 0; the others write at their claims' offsets. Every callback
// of every connection runs on the pump's thread; `split_mutex_` guards the
// sink and the claims against the connections' own threads between
// requests and the checkpoint thread. Nothing slow runs on the pump's
// thread: the sync of a checkpoint and the state file after it go to the
// checkpoint thread (CheckpointAside), the read-backs for the digests to
// the digests' own thread (PartSink::CatchUp).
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
        slow_(rules_) {}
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
  bool RangeStop() const { return StopRequested() || stop_extra_.load(std::memory_order_relaxed); }

 private:
  enum class End { Completed, Stopped, Paused, Failed, Fallback, InUse };
  struct Outcome {
    End end;
    std::string reason;
  };
  enum class Decision { Undecided, Write, Complete, Refused, Mismatch, NoSpace, WriteFailed };

  std::optional<Outcome> Attempt();
  bool StartOver(const Answer& answer);
  bool Continue(const Answer& answer);
  void Accepted(const Answer& answer);
  void Report(Clock::time_point now, bool force);
  // Between attempts, on the download's own thread.
  void Checkpoint();
  // On the pump's thread: prepares a checkpoint and hands its sync to the
  // checkpoint thread, unless the last one is still under way.
  void CheckpointAside();
  void TakePage();
  void TakeDigests();
  void Finish(Outcome outcome);
  void Emit(RunEvent event) { setup_.emit(std::move(event)); }
  PartSink& Sink() { return *sink_; }

  // Several connections; the callers hold split_mutex_ unless said.
  void CommonTick(Clock::time_point now);
  SplitView View() const;
  void SampleSpeeds(Clock::time_point now);
  void MaybeOpenConnection(Clock::time_point now);
  bool FirstConnectionNeedsHelp(Clock::time_point now);
  // The place for one more connection: the original address while its
  // server takes more, then the mirrors in order; nothing when every host
  // is at its cap.
  std::optional<std::string> NextPlace() const;
  bool IsMirror(int id) const;
  // Reads the metalink the first answer names on a thread of its own; its
  // mirrors join the choice when it describes this file. A metalink that
  // fails costs that one request and nothing else.
  void FetchMetalinkBeside(const std::string& address, std::uint64_t total);
  void HoldToOneConnection(const std::string& reason);
  int ConnectionsToOriginal() const;
  // Whether an extra connection to the original address at work has had data.
  bool ExtraToOriginalHadData() const;
  // The state file keeps the mirrors in use and those left out.
  void KeepSourcesInState();
  // Tells the row how many connections are at work, when that changed.
  void TellSources();
  // The first connection, asked for the rest of the file, takes back what
  // nobody holds behind its range.
  void ExtendLead();
  // Without the lock: the claims of one connection until none is left.
  void WorkOnClaims(int id, RangeSource& source, bool mirror);
  // Without the lock: the first connection's share once its own range has
  // ended, until every connection is done; whether the file is whole.
  bool FinishWithOtherConnections();
  // Without the lock: ends the other connections and waits for them.
  void StopExtraConnections();

  // Piece hashes (piece_checks.cpp); the callers hold split_mutex_ unless
  // said. Checks begin once a metalink that fits names usable hashes; each
  // piece is checked once the last of its bytes is in the file, on the
  // checker's thread, and a bad one is fetched again.
  void StartPieceChecks(const MetalinkPieces& pieces, std::uint64_t total);
  // The sink took a span: the pieces it completes go to the checker.
  void SpanWritten(std::uint64_t first, std::uint64_t end);
  void QueueCompletedPieces(std::uint64_t first, std::uint64_t end);
  void CheckPieces(std::stop_token stop);
  void PieceChecked(std::size_t index, const PieceHashes::Check& check);
  void DistrustPieceHashes(const std::string& reason);
  // The source that gets the blame for a piece: the mirror that wrote most
  // of it, or else the original.
  std::string Blamed(ByteSpan piece) const;
  void CloseConnectionsTo(const std::string& address);
  // Without the lock: until every piece given to the checker is checked.
  void WaitForChecks();
  // Without the lock: ends the checker and waits for it.
  void StopPieceChecker();
  bool Checking() const { return pieces_ && !pieces_distrusted_; }
  // Where an extra connection's data comes from, for the blame.
  const std::string& PlaceOf(int id) const;
  bool PlaceDropped(int id) const;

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
  // The claims of the connections writing at their own offsets.
  std::vector<ConnectionClaim> claims_;
  std::map<int, std::uint64_t> received_;
  std::set<int> give_back_;
  SlowConnectionWatch slow_;
  Clock::time_point last_sample_{};
  Clock::time_point last_open_{};
  int next_id_ = 1;
  int extra_running_ = 0;
  bool opened_extra_ = false;
  // Where the first connection's speed was last judged: when, and what it
  // had received by then.
  std::optional<Clock::time_point> lead_judged_at_;
  std::uint64_t lead_judged_bytes_ = 0;
  std::string sources_told_;
  // The other copies the first answer's Link headers name, and the address
  // each extra connection fetches from.
  std::optional<MirrorChoice> mirrors_;
  std::map<int, std::string> places_;
  int extra_write_error_ = 0;

  // Pieces: the hashes, each piece's state, the queue of complete pieces
  // for the checker, and who wrote which bytes.
  enum class PieceState { Open, Queued, Good };
  std::optional<PieceHashes> pieces_;
  PieceFailures piece_failures_;
  std::vector<PieceState> piece_states_;
  std::deque<std::size_t> check_queue_;
  bool check_busy_ = false;
  bool pieces_distrusted_ = false;
  // Only the original address, with one connection, from now on.
  bool original_only_ = false;
  // A piece of the first connection's data failed while it was appending:
  // its answer is ended, and the span is fetched again as a claim.
  bool lead_rewound_ = false;
  // The run has ended: nothing more is checked or started.
  bool finished_ = false;
  // Changes whenever the part starts over; a check of before is void.
  unsigned part_generation_ = 0;
  SpanSources span_sources_;
  std::condition_variable checks_changed_;
  std::jthread checker_;
  std::atomic<bool> stop_extra_{false};
  std::list<std::jthread> extra_;
  // Near the end: it goes before the sink and the lock its checkpoints use.
  CheckpointWorker checkpoints_;
  // Last: it goes first, while what it touches is still there.
  std::jthread metalink_;
};

}  // namespace korvela::transfer::detail
