#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloads/inflight_folder.h"
#include "core/unique_fd.h"
#include "transfer/part_writer.h"

namespace korvela::transfer {

// The open part of one download. The data from byte 0 is appended in order
// through buffers that are allocated once, so every write of it is large
// however small the pieces the network delivers: while one fills, the full
// ones (kBuffers - 1 at most) are written on a thread of its own
// (PartWriter), so the thread that reads the network does not also copy the
// data into the page cache, and waits only when the disk falls behind. A span
// counts as in the file (Flushed, the Written callback) only once its write
// has returned; Flush and every step that moves the appended data's end
// wait for the write in flight first. Other connections write
// their ranges further on at their own offsets (WriteAt); once the data
// from byte 0 reaches theirs, SkipTo moves the end of the appended data past
// them.
class PartFile {
 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;
  static constexpr std::size_t kBuffers = 4;

  PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Told of every piece of data once the file has taken it, in order.
  using Written = std::function<void(std::uint64_t offset, const char* data, std::size_t size)>;
  void OnWritten(Written written) { written_ = std::move(written); }

  // Takes the file, whose first `length` bytes are trusted and whose data
  // further on ends at `keep` (at least `length`); anything after that is
  // cut off, and so are blocks reserved behind it.
  bool Attach(core::UniqueFd fd, std::uint64_t length) { return Attach(std::move(fd), length, length); }
  bool Attach(core::UniqueFd fd, std::uint64_t length, std::uint64_t keep);
  void Close();
  bool IsOpen() const { return static_cast<bool>(fd_); }
  int Fd() const { return fd_.Get(); }

  // Bytes in the file, being written and in the buffer.
  std::uint64_t Length() const { return flushed_ + writing_ + used_; }
  // Bytes in the file.
  std::uint64_t Flushed() const { return flushed_; }
  bool HasBuffered() const { return used_ > 0 || writing_ > 0; }

  // False, with errno in Error(), when the file cannot take the data; what
  // was written before stays valid.
  bool Append(const char* data, std::size_t size);
  // Writes bytes at `offset`, beyond the appended data, without the buffer.
  bool WriteAt(std::uint64_t offset, const char* data, std::size_t size);
  // Appends from `offset` on from now: the bytes between the appended data
  // and it are in the file already (another connection's). Flushes first.
  bool SkipTo(std::uint64_t offset);
  // Moves the end of the appended data back to `offset` (a span behind it
  // is to be fetched again); the bytes after it stay in the file as data at
  // their own offsets. Flushes first.
  bool RewindTo(std::uint64_t offset);
  bool Flush();
  // Flushes and waits until the data is on the disk.
  bool Sync();
  // Waits until what is in the file (Flushed() bytes) is on the disk; the
  // buffer is left as it is.
  bool SyncWritten();
  // Empties the file to start over from its first byte.
  bool Truncate();
  int Error() const { return error_; }
  // A failure found elsewhere (a sync of the file on another thread).
  void SetError(int error) { error_ = error; }

  // Keeps blocks reserved ahead of the data, `step` bytes at a time and
  // never beyond `total`, so that a full disk is found before the write that
  // would fail, while an announced size alone costs nothing: the next step
  // is taken once less than half a step is left. The errno of a failure; 0
  // on success and where the file system cannot reserve.
  int ReserveAhead(std::uint64_t total, std::uint64_t step);
  // Gives back the blocks reserved behind the data, as a download that stops
  // for a while must: a paused part holds its data and nothing more.
  bool ReleaseReservation();

 private:
  bool WriteOut(const char* data, std::size_t size);
  // Hands the full buffer to the writer and takes a free one to fill.
  bool Submit();
  // Takes the outcome of the oldest write in flight: what it wrote is in
  // the file from then on; what it did not stays to be written first.
  bool CollectOldest();
  // Waits for every write in flight, then writes here what failed writes
  // left, in order.
  bool Collect();
  // Waits for the writes in flight and forgets what they held (the file
  // is emptied, closed or taken anew).
  void Discard();
  // `appending`: the bytes continue the data from byte 0, whose end moves
  // on with them.
  bool WriteOutAt(std::uint64_t offset, const char* data, std::size_t size, bool appending);

  core::UniqueFd fd_;
  Written written_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  // Full buffers, in the order of their data from flushed_ on: first those
  // handed to the writer, whose outcome is still to be taken, or (never
  // both) what failed writes left; then buffer_. writing_ is their bytes.
  struct Span {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  std::deque<Span> in_flight_;
  std::deque<Span> left_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::size_t writing_ = 0;
  std::uint64_t flushed_ = 0;
  // Where the data in the file ends, the ranges written at their own offsets
  // included; never less than flushed_.
  std::uint64_t data_end_ = 0;
  // How far blocks are reserved; never less than flushed_.
  std::uint64_t reserved_to_ = 0;
  int error_ = 0;
  // Declared after the buffers and the descriptor, so it ends first.
  PartWriter writer_;
};

// Waits until the data written to the file `fd` is on the disk
// (fdatasync). The errno of a failure, 0 on success.
int SyncData(int fd);
// Starts writing `length` bytes of `fd` from `offset` to the disk and
// returns without waiting for them or flushing the disk's cache, so that
// the disk works while the data still comes and the sync that vouches for
// it has little left to wait for. Vouches for nothing itself.
void StartWriteback(int fd, std::uint64_t offset, std::uint64_t length);
// For tests: called on the thread that syncs, before every sync of a part's
// data, so that a test can hold one up as a slow disk would. Empty for
// none.
void BeforePartSync(std::function<void()> hook);

// Free bytes for an ordinary user in the folder, or nothing when unknown.
std::optional<std::uint64_t> FreeBytes(const std::filesystem::path& folder);

// Reserves the blocks for `length` bytes from `offset` on without changing
// the file's length, so a full disk is found now rather than at 95 %. The
// errno of a failure; 0 on success and where the file system cannot reserve.
int ReserveSpace(int fd, std::uint64_t offset, std::uint64_t length);

// Frees what is reserved behind the data of a part that no download owns
// (one left by a run that was killed); its data stays as it is.
void GiveBackReservation(const downloads::InFlightFolder& folder, const std::string& part_name);

}  // namespace korvela::transfer
