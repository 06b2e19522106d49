#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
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
// that is there already, that range is read back for the digests at once
// (CatchUp), while the system still caches it: the part is the one copy of
// the data, and memory stays flat.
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
  const std::optional<std::uint64_t>& Total() const { return total_; }
  std::filesystem::path PartPath() const;
  // What the last failed step gives as the reason, for the row.
  const std::string& SpaceReason() const { return space_reason_; }
  int Error() const { return part_.Error(); }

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
  bool SyncFailed() const { return sync_failed_; }
  void KeepPageInState(const downloads::PageSnapshot& page) { KeepPage(record_.state, page); }
  bool SaveState();

  // One more algorithm; what has passed already is read back for it.
  void AddDigest(verify::HashAlgorithm algorithm);
  // Gives the digests what they have not seen of the data from byte 0, read
  // back from the part. False when the part cannot be read.
  bool CatchUp();

  // Ends a download that completed: the data synced, the part moved into
  // place (while still open, and so locked) and the state removed. The
  // digests of the whole file come with it. On failure `error` says why and
  // the part stays as the state vouches.
  struct Placed {
    std::filesystem::path path;
    std::map<verify::HashAlgorithm, std::string> digests;
  };
  std::optional<Placed> Complete(std::string& error);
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

  PartRecord record_;
  std::string target_name_;
  std::uint64_t reserve_step_;
  PartFile part_;
  std::optional<std::uint64_t> total_;
  // The ranges the file holds (written, not only buffered).
  ByteRanges written_;
  // Hashes on a thread of its own; declared after the file, so it goes
  // first.
  DigestFeeder digests_;
  bool digests_failed_ = false;
  bool sync_failed_ = false;
  std::string space_reason_;
};

}  // namespace korvela::transfer
