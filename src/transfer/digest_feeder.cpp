#include "transfer/digest_feeder.h"

#include <system_error>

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

void DigestFeeder::Feed(std::uint64_t offset, const char* data, std::size_t size) {
  if (!thread_.joinable()) {
    digests_.Update(offset, data, size);
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty() || buffers_ < kBuffers; });
  std::vector<char> buffer;
  if (!free_.empty()) {
    buffer = std::move(free_.back());
    free_.pop_back();
  } else {
    ++buffers_;
  }
  buffer.assign(data, data + size);
  waiting_.push_back({offset, std::move(buffer)});
  changed_.notify_all();
}

verify::RunningDigests& DigestFeeder::Digests() {
  if (thread_.joinable()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty() && !busy_; });
  }
  return digests_;
}

void DigestFeeder::Hash(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop.stop_requested() || !waiting_.empty(); });
    if (stop.stop_requested()) return;
    Piece piece = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    digests_.Update(piece.offset, piece.bytes.data(), piece.bytes.size());
    lock.lock();
    busy_ = false;
    free_.push_back(std::move(piece.bytes));
    changed_.notify_all();
  }
}

}  // namespace korvela::transfer
