#include "transfer/digest_feeder.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "verify/sha256.h"

namespace korvela::transfer {

DigestFeeder::DigestFeeder() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { Hash(stop); });
  } catch (const std::system_error&) {
    // No thread: Feed hashes on the caller's.
  }
}

DigestFeeder::~DigestFeeder() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
}

void DigestFeeder::ReadFrom(int fd) {
  Digests();  // what was fed from the part before is read from it
  part_ = core::UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

template <typename Done>
void DigestFeeder::WaitAsFeeder(std::unique_lock<std::mutex>& lock, Done done) {
  ++feeders_waiting_;
  // Whatever waits is hashed now, however little.
  if (sleeping_ && !waiting_.empty()) changed_.notify_all();
  changed_.wait(lock, done);
  --feeders_waiting_;
}

void DigestFeeder::Queued() {
  // A busy hasher looks at the queue again before it sleeps.
  if (!sleeping_ || waiting_.empty()) return;
  const Piece& last = waiting_.back();
  if (waiting_.size() > 1 || last.kind != Piece::Kind::Bytes || last.bytes.size() >= kWakeBytes) {
    changed_.notify_all();
  }
}

void DigestFeeder::Feed(std::uint64_t offset, const char* data, std::size_t size) {
  if (size == 0) return;
  if (!thread_.joinable()) {
    digests_.Update(offset, data, size);
    return;
  }
  std::unique_lock lock(mutex_);
  if (!waiting_.empty()) {
    Piece& last = waiting_.back();
    if (last.kind == Piece::Kind::Bytes && last.offset + last.bytes.size() == offset &&
        last.bytes.size() + size <= kPieceBytes) {
      last.bytes.insert(last.bytes.end(), data, data + size);
      Queued();
      return;
    }
  }
  if (free_.empty() && buffers_ >= kBuffers) {
    if (part_) {
      // Every buffer waits: the piece is in the part, read back in its
      // turn, rather than the network waiting for the hash.
      QueueFromPart(offset, size);
      return;
    }
    WaitAsFeeder(lock, [&] { return !free_.empty() || buffers_ < kBuffers; });
  }
  std::vector<char> buffer;
  if (!free_.empty()) {
    buffer = std::move(free_.back());
    free_.pop_back();
  } else {
    ++buffers_;
  }
  buffer.assign(data, data + size);
  Piece piece;
  piece.offset = offset;
  piece.bytes = std::move(buffer);
  waiting_.push_back(std::move(piece));
  Queued();
}

void DigestFeeder::FeedFromPart(std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return;
  if (!thread_.joinable()) {
    Piece piece;
    piece.kind = Piece::Kind::FromPart;
    piece.offset = offset;
    piece.size = size;
    Take(piece, {});
    return;
  }
  std::lock_guard lock(mutex_);
  QueueFromPart(offset, size);
}

void DigestFeeder::QueueFromPart(std::uint64_t offset, std::uint64_t size) {
  // Read-backs that follow each other are one.
  if (!waiting_.empty() && waiting_.back().kind == Piece::Kind::FromPart &&
      waiting_.back().offset + waiting_.back().size == offset) {
    waiting_.back().size += size;
    return;
  }
  Piece piece;
  piece.kind = Piece::Kind::FromPart;
  piece.offset = offset;
  piece.size = size;
  waiting_.push_back(std::move(piece));
  Queued();
}

void DigestFeeder::Add(verify::HashAlgorithm algorithm, std::uint64_t fed) {
  Piece add;
  add.kind = Piece::Kind::Add;
  add.algorithm = algorithm;
  if (!thread_.joinable()) {
    Take(add, {});
    FeedFromPart(0, fed);
    return;
  }
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(add));
  Queued();
  QueueFromPart(0, fed);
}

void DigestFeeder::Reset() {
  if (thread_.joinable()) {
    std::vector<verify::HashAlgorithm> added;
    std::unique_lock lock(mutex_);
    for (Piece& piece : waiting_) {
      if (piece.kind == Piece::Kind::Add) added.push_back(piece.algorithm);
      if (piece.kind == Piece::Kind::Bytes) free_.push_back(std::move(piece.bytes));
    }
    waiting_.clear();
    cancel_ = true;
    WaitAsFeeder(lock, [&] { return !busy_; });
    cancel_ = false;
    // An algorithm asked for stays asked for; the data goes.
    for (const auto algorithm : added) digests_.Add(algorithm);
  }
  digests_.Reset();
}

verify::RunningDigests& DigestFeeder::Digests() {
  if (thread_.joinable()) {
    std::unique_lock lock(mutex_);
    WaitAsFeeder(lock, [&] { return waiting_.empty() && !busy_; });
  }
  return digests_;
}

void DigestFeeder::Take(Piece& piece, const std::stop_token& stop) {
  switch (piece.kind) {
    case Piece::Kind::Bytes:
      digests_.Update(piece.offset, piece.bytes.data(), piece.bytes.size());
      return;
    case Piece::Kind::Add:
      digests_.Add(piece.algorithm);
      return;
    case Piece::Kind::FromPart:
      break;
  }
  if (!part_) return;
  if (read_buffer_.empty()) read_buffer_.resize(verify::kHashReadBlock);
  std::uint64_t at = piece.offset;
  const std::uint64_t end = piece.offset + piece.size;
  while (at < end && !stop.stop_requested()) {
    {
      std::lock_guard lock(mutex_);
      if (cancel_) return;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(read_buffer_.size(), end - at));
    const ssize_t got = ::pread(part_.Get(), read_buffer_.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // The digests stay behind from here; the checker reads the file for
    // them.
    if (got <= 0) return;
    digests_.Update(at, read_buffer_.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
}

void DigestFeeder::Hash(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "korvela-digests");
  std::unique_lock lock(mutex_);
  for (;;) {
    sleeping_ = true;
    changed_.wait(lock, [&] { return stop.stop_requested() || !waiting_.empty(); });
    sleeping_ = false;
    if (stop.stop_requested()) return;
    Piece piece = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    Take(piece, stop);
    lock.lock();
    busy_ = false;
    if (piece.kind == Piece::Kind::Bytes) {
      piece.bytes.clear();
      free_.push_back(std::move(piece.bytes));
    }
    if (feeders_waiting_ > 0) changed_.notify_all();
  }
}

}  // namespace korvela::transfer
