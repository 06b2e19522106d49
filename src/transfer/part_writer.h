#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace korvela::transfer {

// A thread that writes one buffer at a time into a file at its offset, so
// that the copy into the page cache runs while the caller goes on reading
// the network. One write at most is in flight: Start waits for nothing,
// and the caller must Wait for the write's outcome before it starts the
// next one or touches the buffer. The thread starts on the first write.
class PartWriter {
 public:
  PartWriter() = default;
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  // Writes `size` bytes of `data` into `fd` at `offset` on the thread;
  // `data` and `fd` must stay valid until Wait returns.
  void Start(int fd, const char* data, std::size_t size, std::uint64_t offset);
  bool Busy() const { return job_.has_value(); }

  struct Outcome {
    std::size_t written = 0;  // from the start of the buffer, in order
    int error = 0;            // the errno where not all was written
  };
  // Waits for the write in flight; an empty outcome when there is none.
  Outcome Wait();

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
  // Set by the caller, cleared by Wait: guarded by mutex_ while the
  // thread may read it.
  std::optional<Job> job_;
  std::optional<Outcome> outcome_;
  bool queued_ = false;
  std::jthread thread_;
};

}  // namespace korvela::transfer
