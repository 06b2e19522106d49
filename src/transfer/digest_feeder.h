#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "verify/digest.h"
#include "verify/running_digests.h"

namespace korvela::transfer {

// Hands the bytes that reach a part to its digests on a thread of their
// own, so that hashing runs beside the network rather than after it on the
// same thread, and nothing the digests need makes the feeding thread wait.
// Pieces are copied into a few buffers that are reused (memory stays
// flat); when all are waiting, the piece is read back from the part later
// instead, as are the ranges that join the run from byte 0 only when the
// run reaches them. Everything is hashed in the order it was fed. Without a
// thread (the process has none to give) the digests are computed on the
// caller's.
class DigestFeeder {
 public:
  static constexpr std::size_t kBuffers = 4;
  // Pieces that follow each other are joined up to this size while they
  // wait, so that the hasher takes few large ones and is woken seldom.
  static constexpr std::size_t kPieceBytes = 1 << 20;
  // A sleeping hasher is woken once this much waits (or anything but bytes,
  // or someone waits for the digests), not for every small piece.
  static constexpr std::size_t kWakeBytes = 256 * 1024;

  DigestFeeder();
  // Ends the thread; what it had not hashed yet is dropped.
  ~DigestFeeder();
  DigestFeeder(const DigestFeeder&) = delete;
  DigestFeeder& operator=(const DigestFeeder&) = delete;

  // The part the pieces are in, for the ones read back. A copy of the
  // descriptor is kept, so the part may be closed before they are read.
  void ReadFrom(int fd);
  // The piece of the file that starts at `offset`, in the part already.
  void Feed(std::uint64_t offset, const char* data, std::size_t size);
  // The bytes [offset, offset + size) of the file, read back from the part
  // in their turn. A part that cannot be read leaves the digests behind,
  // and Finish gives none for them.
  void FeedFromPart(std::uint64_t offset, std::uint64_t size);
  // One more algorithm, from byte 0: the first `fed` bytes are read back
  // for it in its turn.
  void Add(verify::HashAlgorithm algorithm, std::uint64_t fed);
  // Drops what waits and starts every algorithm over from byte 0.
  void Reset();
  // The digests, once every piece fed so far has been hashed. Only on the
  // thread that feeds.
  verify::RunningDigests& Digests();

 private:
  struct Piece {
    enum class Kind { Bytes, FromPart, Add } kind = Kind::Bytes;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;  // FromPart
    std::vector<char> bytes;
    verify::HashAlgorithm algorithm{};  // Add
  };
  void Hash(std::stop_token stop);
  // On the hashing thread (or the caller's, without one), without the lock.
  void Take(Piece& piece, const std::stop_token& stop);
  void QueueFromPart(std::uint64_t offset, std::uint64_t size);
  // With the lock: a piece was queued or grew; the hasher is woken when it
  // sleeps and enough waits.
  void Queued();
  // With the lock: waits for `done` as a feeder.
  template <typename Done>
  void WaitAsFeeder(std::unique_lock<std::mutex>& lock, Done done);

  verify::RunningDigests digests_;
  core::UniqueFd part_;
  std::vector<char> read_buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> waiting_;  // to be hashed, in order
  std::vector<std::vector<char>> free_;
  std::size_t buffers_ = 0;  // made so far, at most kBuffers
  bool busy_ = false;        // the thread hashes a piece now
  bool cancel_ = false;      // the piece being hashed is dropped (Reset)
  int feeders_waiting_ = 0;  // for a buffer, or for the hasher to be done
  bool sleeping_ = false;    // the hasher waits for pieces
  std::jthread thread_;
};

}  // namespace korvela::transfer
