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

#include "verify/running_digests.h"

namespace korvela::transfer {

// Hands the bytes that reach a part to its digests on a thread of their
// own, so that hashing runs beside the network rather than after it on the
// same thread. Pieces are copied into a few buffers that are reused (memory
// stays flat); when all are waiting, Feed waits too. Without a thread (the
// process has none to give) the digests are computed on the caller's.
class DigestFeeder {
 public:
  static constexpr std::size_t kBuffers = 4;

  DigestFeeder();
  // Ends the thread; what it had not hashed yet is dropped.
  ~DigestFeeder();
  DigestFeeder(const DigestFeeder&) = delete;
  DigestFeeder& operator=(const DigestFeeder&) = delete;

  // The piece of the file that starts at `offset`.
  void Feed(std::uint64_t offset, const char* data, std::size_t size);
  // The digests, once every piece fed so far has been hashed. Only on the
  // thread that feeds.
  verify::RunningDigests& Digests();

 private:
  struct Piece {
    std::uint64_t offset = 0;
    std::vector<char> bytes;
  };
  void Hash(std::stop_token stop);

  verify::RunningDigests digests_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> waiting_;  // to be hashed, in order
  std::vector<std::vector<char>> free_;
  std::size_t buffers_ = 0;  // made so far, at most kBuffers
  bool busy_ = false;        // the thread hashes a piece now
  std::jthread thread_;
};

}  // namespace korvela::transfer
