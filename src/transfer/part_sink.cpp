#include "transfer/part_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "downloads/download_naming.h"
#include "transfer/transfer_texts.h"
#include "verify/sha256.h"

namespace korvela::transfer {
namespace {

// "NAME" for the part "NAME.part": a part always belongs to the target of
// its name, which is how the download folder's naming rule keeps two
// downloads from writing one name.
std::string TargetNameOf(const std::string& part_name) {
  constexpr std::string_view kSuffix = ".part";
  return std::string_view(part_name).ends_with(kSuffix) ? part_name.substr(0, part_name.size() - kSuffix.size())
                                                        : part_name;
}

std::mutex& ObserverMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const DigestBacklog&)>& LastByteObserver() {
  static std::function<void(const DigestBacklog&)> observer;
  return observer;
}

}  // namespace

void ObserveLastByte(std::function<void(const DigestBacklog& backlog)> observer) {
  std::lock_guard lock(ObserverMutex());
  LastByteObserver() = std::move(observer);
}

PartSink::PartSink(PartRecord record, std::string target_name, std::uint64_t reserve_step)
    : record_(std::move(record)), target_name_(std::move(target_name)), reserve_step_(reserve_step) {
  digests_.Digests().Add(verify::HashAlgorithm::Sha256);
  algorithms_.insert(verify::HashAlgorithm::Sha256);
  part_.OnWritten([this](std::uint64_t offset, const char* data, std::size_t size) { OnWritten(offset, data, size); });
}

std::filesystem::path PartSink::PartPath() const {
  return record_.part_name.empty() ? std::filesystem::path() : record_.folder->Path() / record_.part_name;
}

void PartSink::Forget() {
  ++generation_;
  record_.part_name.clear();
  record_.identity.reset();
  record_.candidate = false;
}

void PartSink::OnWritten(std::uint64_t offset, const char* data, std::size_t size) {
  const std::uint64_t end = offset + size;
  written_.Add(offset, end);
  if (checking_) unchecked_.Add(offset, end);
  if (span_written_) span_written_(offset, end);
  // Data that continues what the digests have been given goes to them now;
  // the rest waits for the gap in front of it (or for its check), and is
  // read back once that closes.
  if (!digests_dropped_ && offset <= fed_ && end > fed_ && !held_.Overlaps(offset, end)) {
    const std::uint64_t skip = fed_ - offset;
    digests_.Feed(fed_, data + skip, size - static_cast<std::size_t>(skip));
    fed_ = end;
  }
  if (!last_byte_told_ && total_) {
    const std::uint64_t covered = written_.Covered();
    const std::uint64_t behind = covered - std::min(fed_, covered);
    most_behind_ = std::max(most_behind_, behind);
    if (covered >= *total_) {
      last_byte_told_ = true;
      std::lock_guard lock(ObserverMutex());
      if (const auto& observer = LastByteObserver()) observer({behind, most_behind_});
    }
  }
  CatchUp();
}

PartSink::Opened PartSink::OpenExisting() {
  if (record_.part_name.empty()) return Opened::None;
  downloads::FileIdentity identity;
  std::string error;
  auto fd = record_.folder->OpenExisting(record_.part_name, identity, error);
  struct stat info {};
  if (!fd || fstat(fd.Get(), &info) != 0) {
    // A state without its part vouches for nothing; an earlier download's
    // files are not ours to tidy.
    if (!record_.candidate) RemoveState(*record_.folder, record_.part_name);
    Forget();
    return Opened::None;
  }
  if (!downloads::LockOwnership(fd.Get())) {
    // Another window of the program downloads into it. Its own download is
    // left alone; an earlier download's part is simply not taken up.
    if (!record_.candidate) return Opened::InUse;
    Forget();
    return Opened::None;
  }
  // Only what the state vouches for was certainly on the disk: the ranges
  // it holds, as far as the file reaches.
  ByteRanges vouched = record_.state.VouchedRanges();
  vouched.CutAt(static_cast<std::uint64_t>(info.st_size));
  const std::uint64_t length = vouched.FromStart();
  const std::uint64_t keep = vouched.Empty() ? 0 : vouched.Ranges().back().end;
  record_.identity = identity;
  if (!part_.Attach(std::move(fd), length, keep)) {
    part_.Close();
    Forget();
    return Opened::None;
  }
  digests_.ReadFrom(part_.Fd());
  written_ = vouched;
  total_ = record_.state.total;
  return Opened::Resumed;
}

bool PartSink::EnsureSpace(std::uint64_t needed, bool fresh) {
  const auto available = FreeBytes(record_.folder->Path());
  // The blocks the part holds already, its data and what was reserved
  // behind it, count as free for it.
  std::uint64_t returned = 0;
  struct stat info {};
  if (!fresh && part_.IsOpen() && fstat(part_.Fd(), &info) == 0) {
    returned = static_cast<std::uint64_t>(info.st_blocks) * 512;
  }
  const std::uint64_t still_needed = needed > returned ? needed - returned : 0;
  if (available && still_needed > *available) {
    space_reason_ = NotEnoughSpaceReason(still_needed, *available);
    return false;
  }
  return true;
}

bool PartSink::CreateFreshPart() {
  part_.Close();
  const auto& folder = *record_.folder;
  // The part of the reserved target first; the reservation guarantees it
  // was free when the download started. Should another program's part have
  // appeared since, the next free numbered name is taken instead.
  for (int n = target_name_.empty() ? 0 : -1; n < 10000; ++n) {
    const std::string name =
        n < 0 ? downloads::PartialDownloadName(target_name_)
              : downloads::PartialDownloadName(downloads::NumberedDownloadName(record_.base_name, n));
    if (folder.Identify(name) || folder.Identify(StateNameFor(name))) continue;
    downloads::FileIdentity identity;
    std::string error;
    auto fd = folder.Create(name, identity, error);
    if (!fd) continue;
    // Nobody lists the part before its state exists; the lock is taken at
    // once all the same, so that it never goes without one.
    downloads::LockOwnership(fd.Get());
    record_.part_name = name;
    record_.identity = identity;
    record_.candidate = false;
    ++generation_;
    part_.Attach(std::move(fd), 0);
    digests_.ReadFrom(part_.Fd());
    written_.Clear();
    digests_.Reset();
    fed_ = 0;
    written_back_ = 0;
    last_byte_told_ = false;
    most_behind_ = 0;
    return true;
  }
  return false;
}

PartSink::StartedOver PartSink::StartOver(std::optional<std::uint64_t> total, const std::string& etag,
                                          const std::string& last_modified) {
  StartedOver result;
  const bool fresh = !part_.IsOpen() || record_.candidate;
  if (total && !EnsureSpace(*total, fresh)) {
    result.step = Step::NoSpace;
    return result;
  }
  if (fresh) {
    // An earlier download's part is left as it is: this is another file.
    if (!CreateFreshPart()) {
      result.step = Step::WriteFailed;
      return result;
    }
    result.created = true;
  } else if (part_.Length() > 0) {
    if (!part_.Truncate()) {
      result.step = Step::WriteFailed;
      return result;
    }
    result.restarted = true;
  }
  ++generation_;
  written_.Clear();
  unchecked_.Clear();
  held_.Clear();
  digests_.Reset();
  digests_dropped_ = false;
  whole_digests_.reset();
  fed_ = 0;
  written_back_ = 0;
  last_byte_told_ = false;
  most_behind_ = 0;
  total_ = total;
  auto& state = record_.state;
  state.etag = etag;
  state.last_modified = last_modified;
  state.total = total;
  state.vouched = 0;
  state.on_disk.Clear();
  // Another file, or this one from its start: the mirrors of before are
  // not known to serve it.
  state.mirrors.clear();
  state.left_out.clear();
  if (total) {
    if (const int error = part_.ReserveAhead(*total, reserve_step_); error != 0) {
      const auto available = FreeBytes(record_.folder->Path());
      space_reason_ = error == ENOSPC ? NotEnoughSpaceReason(*total, available.value_or(0)) : WriteFailureReason(error);
      if (fresh) {
        // Nothing of this download is left behind.
        part_.Close();
        if (record_.identity) record_.folder->RemoveIfSame(record_.part_name, *record_.identity);
        Forget();
      }
      result.step = Step::NoSpace;
      return result;
    }
  }
  return result;
}

PartSink::Step PartSink::Continue(std::uint64_t offset, std::optional<std::uint64_t> total, bool& adopted) {
  adopted = false;
  if (!total) total = record_.state.total;
  if (total && !EnsureSpace(*total, false)) return Step::NoSpace;
  if (total) {
    if (const int error = part_.ReserveAhead(*total, reserve_step_); error != 0) {
      space_reason_ = WriteFailureReason(error);
      return Step::NoSpace;
    }
  }
  if (record_.candidate) {
    record_.candidate = false;
    adopted = true;
  }
  total_ = total;
  record_.state.total = total;
  // The digests take the data that an earlier run wrote, once, before the
  // rest joins it; a part that cannot be read back leaves them to the
  // checker.
  if (offset > 0) CatchUp();
  return Step::Ok;
}

int PartSink::Write(const char* data, std::size_t size) {
  if (total_ && size > 0) {
    // The next step of space before the data that needs it.
    if (const int error = part_.ReserveAhead(*total_, reserve_step_); error != 0) return error;
  }
  if (size > 0 && !part_.Append(data, size)) return part_.Error();
  return 0;
}

int PartSink::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
  // Another connection's bytes wait for their check before the digests
  // take them.
  if (checking_) held_.Add(offset, offset + size);
  if (size > 0 && !part_.WriteAt(offset, data, size)) return part_.Error();
  return 0;
}

bool PartSink::JoinRun() {
  // Not past a range that has still to pass its check.
  if (!part_.SkipTo(DigestFrontier())) return false;
  CatchUp();
  return true;
}

bool PartSink::Checkpoint() {
  if (sync_failed_) return true;
  if (!part_.Flush()) return false;
  if (!part_.SyncWritten()) {
    sync_failed_ = true;
    return false;
  }
  SaveState();
  return true;
}

std::optional<PartSink::PendingCheckpoint> PartSink::PrepareCheckpoint() {
  if (sync_failed_ || record_.part_name.empty() || !part_.IsOpen()) return std::nullopt;
  if (!part_.Flush()) return std::nullopt;
  PendingCheckpoint pending;
  pending.fd = core::UniqueFd(::fcntl(part_.Fd(), F_DUPFD_CLOEXEC, 0));
  if (!pending.fd) return std::nullopt;
  pending.folder = record_.folder;
  pending.part_name = record_.part_name;
  pending.state = record_.state;
  // What the file holds now; the sync that follows makes it so on the disk.
  pending.state.on_disk = Vouchable();
  pending.state.vouched = pending.state.on_disk.FromStart();
  pending.generation = generation_;
  return pending;
}

int PartSink::FinishCheckpoint(PendingCheckpoint& pending) {
  if (const int error = SyncData(pending.fd.Get()); error != 0) return error;
  std::lock_guard lock(state_file_mutex_);
  // A part that started over, went or was placed meanwhile is not vouched
  // for by what its earlier data was.
  if (generation_ != pending.generation) return 0;
  std::string error;
  WriteState(*pending.folder, pending.part_name, pending.state, error);
  return 0;
}

std::optional<PartSink::PendingWriteback> PartSink::TakeWriteback() {
  if (sync_failed_ || !part_.IsOpen()) return std::nullopt;
  const std::uint64_t end = part_.Flushed();
  // A part that started over or was rewound begins again from there.
  written_back_ = std::min(written_back_, end);
  if (end - written_back_ < kWritebackBytes) return std::nullopt;
  PendingWriteback pending{core::UniqueFd(::fcntl(part_.Fd(), F_DUPFD_CLOEXEC, 0)), written_back_, end - written_back_};
  if (!pending.fd) return std::nullopt;
  written_back_ = end;
  return pending;
}

void PartSink::CheckpointDone(const PendingCheckpoint& pending) {
  if (generation_ != pending.generation) return;
  record_.state.on_disk = pending.state.on_disk;
  record_.state.vouched = pending.state.vouched;
}

void PartSink::SyncFailedWith(int error) {
  sync_failed_ = true;
  part_.SetError(error);
}

bool PartSink::SaveState() {
  if (record_.part_name.empty()) return false;
  auto& state = record_.state;
  // What the file holds; a checkpoint comes after the sync that made it so.
  state.on_disk = Vouchable();
  state.vouched = state.on_disk.FromStart();
  std::string error;
  std::lock_guard lock(state_file_mutex_);
  return WriteState(*record_.folder, record_.part_name, state, error);
}

void PartSink::AddDigest(verify::HashAlgorithm algorithm) {
  if (!algorithms_.insert(algorithm).second) return;
  digests_.Add(algorithm, fed_);
}

void PartSink::CatchUp() {
  if (digests_dropped_ || !part_.IsOpen()) return;
  const std::uint64_t run = DigestFrontier();
  if (run <= fed_) return;
  digests_.FeedFromPart(fed_, run - fed_);
  fed_ = run;
}

std::optional<PartSink::Placed> PartSink::Complete(std::string& error) {
  if (!part_.IsOpen()) {
    error = "The finished file is missing.";
    return std::nullopt;
  }
  if (sync_failed_ || !part_.Sync()) {
    // Once a sync has failed, what the disk holds of the file is not
    // known: Resume fetches again what the state does not vouch for.
    error = WriteFailureReason(settle_error_ != 0                   ? settle_error_
                               : sync_failed_ || part_.Error() == 0 ? EIO
                                                                    : part_.Error());
    sync_failed_ = true;
    part_.ReleaseReservation();
    return std::nullopt;
  }
  Placed placed;
  const std::uint64_t length = part_.Flushed();
  // The digests are of the file as it is placed; one that could not be
  // completed is left out, and the checker reads the file for it.
  CatchUp();
  if (!digests_dropped_) placed.digests = whole_digests_ ? *whole_digests_ : digests_.Digests().Finish(length);
  ++generation_;
  // Moved while still open, and so locked.
  auto& folder = *record_.folder;
  const auto path = folder.MoveIntoPlace(record_.part_name, TargetNameOf(record_.part_name), error);
  part_.Close();
  if (!path) return std::nullopt;
  RemoveState(folder, record_.part_name);
  record_.part_name.clear();
  record_.identity.reset();
  placed.path = *path;
  return placed;
}

std::map<verify::HashAlgorithm, std::string> PartSink::WholeDigests() {
  if (!part_.IsOpen()) return {};
  part_.Flush();
  CatchUp();
  if (digests_dropped_) return {};
  if (!whole_digests_) whole_digests_ = digests_.Digests().Finish(part_.Flushed());
  return *whole_digests_;
}

void PartSink::Settle() {
  if (!part_.IsOpen()) return;
  CatchUp();
  digests_.Digests();
  if (!sync_failed_ && !part_.Sync()) {
    // Not tried again: a second sync after a failed one may succeed with
    // the data lost all the same.
    sync_failed_ = true;
    settle_error_ = part_.Error() != 0 ? part_.Error() : EIO;
  }
}

void PartSink::Pause() {
  if (part_.IsOpen() && !record_.candidate) {
    // What the buffer held went out before, as far as the disk took it;
    // that is vouched for once it is synced. A failed sync vouches for
    // nothing new: the state keeps what the last good one vouched for.
    part_.Flush();
    if (!sync_failed_ && part_.SyncWritten()) {
      SaveState();
    } else {
      sync_failed_ = true;
    }
    // A paused part holds its data, not the space reserved for more.
    part_.ReleaseReservation();
  }
  part_.Close();
}

void PartSink::Remove() {
  // Removed while the part is still open, and so still locked: no other
  // window takes it up in between.
  ++generation_;
  auto& folder = *record_.folder;
  if (!record_.part_name.empty() && !record_.candidate) {
    if (record_.identity) folder.RemoveIfSame(record_.part_name, *record_.identity);
    RemoveState(folder, record_.part_name);
  }
  part_.Close();
  record_.part_name.clear();
  record_.identity.reset();
}

}  // namespace korvela::transfer
