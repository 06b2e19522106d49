#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace korvela::transfer {

// A thread that writes buffers into a file at their offsets, in the order
// they were started, so that the copy into the page cache runs while the
// caller goes on reading the network. The caller bounds how many are in
// flight and takes each one's outcome in order (WaitOldest) before it
// touches that buffer again. Once a write fails, the ones started after it
// are not made (their outcome: nothing written, no error), so nothing lands
// beyond a gap. The thread starts on the first write.
class PartWriter {
 public:
  PartWriter() = default;
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  // Writes `size` bytes of `data` into `fd` at `offset` on the thread;
  // `data` and `fd` must stay valid until its outcome is taken.
  void Start(int fd, const char* data, std::size_t size, std::uint64_t offset);
  // Started, outcome not yet taken.
  std::size_t Pending() const { return pending_; }

  struct Outcome {
    std::size_t written = 0;  // from the start of the buffer, in order
    int error = 0;            // the errno where not all was written
  };
  // Waits for the oldest write started; an empty outcome when there is none.
  Outcome WaitOldest();

 private:
  struct Job {
    int fd = -1;
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t offset = 0;
  };
  void Run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_.
  std::deque<Job> queued_;
  std::deque<Outcome> done_;
  bool failed_ = false;  // a write failed: the rest are not made
  // Only the caller's thread touches it.
  std::size_t pending_ = 0;
  std::jthread thread_;
};

}  // namespace korvela::transfer
