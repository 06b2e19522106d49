#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "downloads/downloads.h"
#include "transfer/byte_ranges.h"
#include "transfer/digest_feeder.h"
#include "transfer/part_file.h"
#include "transfer/transfer_run.h"
#include "verify/digest.h"
#include "verify/running_digests.h"

namespace korvela::transfer {

// Where one download's bytes go: the part file in the in-flight folder, the
// map of the byte ranges in it that the disk holds, the state file that
// keeps that map, the space reserved ahead of the data, and the move of the
// finished part into place. Each byte that joins the run from byte 0 is
// given to the digests as it goes to the disk, so the finished file needs
// no second read for them.
//
// The data from byte 0 is appended (Write); other connections write their
// ranges further on (WriteAt). When the run from byte 0 reaches a range
// that is there already, that range is read back for the digests (CatchUp)
// on the digests' own thread, while the system still caches it: the part is
// the one copy of the data, and memory stays flat. Nothing here that the
// network's thread calls waits for the digests or for the disk to sync,
// but Checkpoint (see PrepareCheckpoint for the one that does not).
//
// While pieces are checked (StartPieceChecks), what is written is vouched
// for in the state file only once its piece has passed, and the ranges of
// other connections join the digests only then; the data from byte 0 goes
// to the digests as it comes, and a piece of it that fails drops them
// (DropPiece): the finished file is then read once more by the checker.
class PartSink {
 public:
  PartSink(PartRecord record, std::string target_name, std::uint64_t reserve_step);
  PartSink(const PartSink&) = delete;
  PartSink& operator=(const PartSink&) = delete;

  // Opens the part the record names and takes its lock. Vouched data stays;
  // anything behind it is cut off. InUse: another window of the program
  // writes it (nothing was touched).
  enum class Opened { None, Resumed, InUse };
  Opened OpenExisting();

  const PartRecord& Record() const { return record_; }
  TransferState& State() { return record_.state; }
  bool IsOpen() const { return part_.IsOpen(); }
  bool Candidate() const { return record_.candidate; }
  // Bytes from byte 0 on, written or buffered.
  std::uint64_t Length() const { return part_.Length(); }
  // Bytes from byte 0 on that are in the file.
  std::uint64_t Written() const { return part_.Flushed(); }
  // Bytes in the file in all, the ranges beyond the run from byte 0 too.
  std::uint64_t Covered() const { return written_.Covered(); }
  // The ranges the file holds.
  const ByteRanges& Present() const { return written_; }
  // The bytes from byte 0 on that are in the file and, where pieces are
  // checked, have passed their checks: what a reader of the part may take
  // as the file's.
  std::uint64_t InOrder() const { return DigestFrontier(); }
  const std::optional<std::uint64_t>& Total() const { return total_; }
  std::filesystem::path PartPath() const;
  // What the last failed step gives as the reason, for the row.
  const std::string& SpaceReason() const { return space_reason_; }
  int Error() const { return part_.Error(); }
  // The part's descriptor, for reads at their own offsets; -1 when closed.
  int Fd() const { return part_.IsOpen() ? part_.Fd() : -1; }

  enum class Step { Ok, NoSpace, WriteFailed };
  // The body is the file from byte 0. `fresh` tells that a new part was
  // made (`created`) or an existing one emptied (`restarted`).
  struct StartedOver {
    Step step = Step::Ok;
    bool created = false;
    bool restarted = false;
  };
  StartedOver StartOver(std::optional<std::uint64_t> total, const std::string& etag, const std::string& last_modified);
  // The body is the rest of the part's file from `offset`; the record's
  // total when the server named none. `adopted` is set when an earlier
  // download's part became this one's.
  Step Continue(std::uint64_t offset, std::optional<std::uint64_t> total, bool& adopted);

  // Writes bytes at the end of the data, reserving the next step of space
  // first. The errno when the disk does not take them, 0 when it does.
  int Write(const char* data, std::size_t size);
  // Writes another connection's bytes at `offset`, beyond the data from
  // byte 0. The errno when the disk does not take them, 0 when it does.
  int WriteAt(std::uint64_t offset, const char* data, std::size_t size);
  // Moves the end of the appended data past the ranges that join it, once
  // the buffer is out. False on a write failure.
  bool JoinRun();
  bool Flush() { return part_.Flush(); }
  bool HasBuffered() const { return part_.HasBuffered(); }

  // The data first, then the state that vouches for it: a program killed at
  // any moment leaves a state that claims no more than the disk holds. A
  // failed sync vouches for nothing more from then on. False on a failure.
  bool Checkpoint();
  // The same in two steps, so that the slow one runs on a thread of its own
  // while the data goes on: PrepareCheckpoint, where the sink is used (the
  // buffer out, and a copy of the state that vouches for what the file
  // holds now); then FinishCheckpoint anywhere, at any time (the sync of
  // the file, then that state written, unless the part has started over,
  // gone or been placed since). Nothing from PrepareCheckpoint when there is
  // nothing to vouch for or the buffer could not go out (Error() says why,
  // non-zero). FinishCheckpoint gives the errno of a failed sync, which the
  // caller hands to SyncFailedWith where the sink is used (else the
  // pending checkpoint to CheckpointDone).
  struct PendingCheckpoint {
    core::UniqueFd fd;
    std::shared_ptr<const downloads::InFlightFolder> folder;
    std::string part_name;
    TransferState state;
    std::uint64_t generation = 0;
  };
  std::optional<PendingCheckpoint> PrepareCheckpoint();
  int FinishCheckpoint(PendingCheckpoint& pending);
  // Where the sink is used, after FinishCheckpoint succeeded: the record
  // vouches for what the state file now does.
  void CheckpointDone(const PendingCheckpoint& pending);
  void SyncFailedWith(int error);
  // The data from byte 0 that went to the file since the last one, once it
  // is at least kWritebackBytes, for StartWriteback on the thread that
  // syncs: a descriptor of its own and the span. Nothing before that.
  static constexpr std::uint64_t kWritebackBytes = 32ULL << 20;
  struct PendingWriteback {
    core::UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<PendingWriteback> TakeWriteback();
  bool SyncFailed() const { return sync_failed_; }
  void KeepPageInState(const downloads::PageSnapshot& page) { KeepPage(record_.state, page); }
  bool SaveState();

  // Told of every span once the file has taken it.
  using SpanWritten = std::function<void(std::uint64_t first, std::uint64_t end)>;
  void OnSpanWritten(SpanWritten told) { span_written_ = std::move(told); }

  // From now on pieces are checked: what the file holds now and what is
  // written later counts as unchecked until PiecePassed says otherwise.
  void StartPieceChecks();
  // The checks end (the piece hashes are not to be trusted): everything
  // the file holds counts as it does without them.
  void StopPieceChecks();
  void PiecePassed(std::uint64_t first, std::uint64_t end);
  // A piece failed: its span is missing again. `rewound` when it lay in
  // the data from byte 0, whose end is now its start (the bytes after it
  // stay, as data at their own offsets); `digests_dropped` when the digests
  // had taken any of it.
  struct Dropped {
    bool rewound = false;
    bool digests_dropped = false;
  };
  Dropped DropPiece(std::uint64_t first, std::uint64_t end);

  // One more algorithm; what has passed already is read back for it.
  void AddDigest(verify::HashAlgorithm algorithm);
  // Gives the digests what they have not been given of the data from byte 0,
  // to be read back from the part on their thread.
  void CatchUp();

  // Ends a download that completed: the data synced, the part moved into
  // place (while still open, and so locked) and the state removed. The
  // digests of the whole file come with it. On failure `error` says why and
  // the part stays as the state vouches.
  struct Placed {
    std::filesystem::path path;
    std::map<verify::HashAlgorithm, std::string> digests;
  };
  std::optional<Placed> Complete(std::string& error);
  // The digests of the whole file before Complete, for a check of the
  // download's own: taken once, since they cannot go on after, and handed
  // on by Complete. Empty where the digests were dropped; a span dropped
  // after this drops them.
  std::map<verify::HashAlgorithm, std::string> WholeDigests();
  // Before Complete, where nobody waits on the caller: the digests take what
  // is left of the file and the data goes to the disk, so that Complete has
  // next to nothing left to wait for. A failed sync is Complete's failure.
  void Settle();
  // Ends a download that stops for a while: what the disk took is vouched
  // for once it is synced, and the space reserved for more is given back.
  void Pause();
  // Removes the part and its state (not an earlier download's part).
  void Remove();
  void Close() { part_.Close(); }

 private:
  bool EnsureSpace(std::uint64_t needed, bool fresh);
  bool CreateFreshPart();
  void Forget();
  void OnWritten(std::uint64_t offset, const char* data, std::size_t size);
  // How far the digests may go: the data from byte 0, up to the first byte
  // of another connection's that has not passed its check.
  std::uint64_t DigestFrontier() const;
  // What the state file may vouch for: the ranges on disk but the pieces
  // still to pass their check.
  ByteRanges Vouchable() const;

  PartRecord record_;
  // The end of the data from byte 0 handed to the digests.
  std::uint64_t fed_ = 0;
  // The end of the data from byte 0 whose writeback was started.
  std::uint64_t written_back_ = 0;
  std::set<verify::HashAlgorithm> algorithms_;
  bool last_byte_told_ = false;
  std::uint64_t most_behind_ = 0;
  // Guards the writes of the state file, which a checkpoint finishing on
  // another thread makes too; the generation changes whenever the part
  // starts over, goes or is placed, and a checkpoint prepared before that
  // writes nothing.
  std::mutex state_file_mutex_;
  std::atomic<std::uint64_t> generation_{0};
  std::string target_name_;
  std::uint64_t reserve_step_;
  PartFile part_;
  std::optional<std::uint64_t> total_;
  // The ranges the file holds (written, not only buffered).
  ByteRanges written_;
  // Hashes on a thread of its own; declared after the file, so it goes
  // first.
  DigestFeeder digests_;
  // A piece the digests had taken failed: they are not the file's.
  bool digests_dropped_ = false;
  // Taken before Complete (WholeDigests).
  std::optional<std::map<verify::HashAlgorithm, std::string>> whole_digests_;
  bool checking_ = false;
  // Written but not passed; and of that, what other connections wrote.
  ByteRanges unchecked_;
  ByteRanges held_;
  SpanWritten span_written_;
  bool sync_failed_ = false;
  int settle_error_ = 0;  // a sync of Settle's that failed
  std::string space_reason_;
};

// How far the digests were behind the data in a part: the bytes in it that
// had not joined the run from byte 0, and so were still to be read back for
// them.
struct DigestBacklog {
  // When the last byte landed: the hashing that stands between the last
  // byte and the verdict.
  std::uint64_t at_last_byte = 0;
  // The most at any moment before.
  std::uint64_t most = 0;
};
// For tests and the benchmark: told once for each download whose last byte
// lands in its part. Empty for none.
void ObserveLastByte(std::function<void(const DigestBacklog& backlog)> observer);

}  // namespace korvela::transfer
