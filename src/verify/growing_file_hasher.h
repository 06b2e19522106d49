#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace korvela::verify {

// The outcome of hashing one download.
struct FileHashResult {
  bool ok = false;
  std::string sha256;  // 64 lower-case hex digits when ok
  std::uint64_t size = 0;
  std::string error;  // why not, when not ok
  // How much had been hashed while the file was still being written; the
  // rest was read after the writer had finished.
  std::uint64_t hashed_while_growing = 0;
};

// Computes the SHA-256 of a file while another party is still writing it, so
// that the digest is ready moments after the last byte. A worker thread reads
// behind the writer: it opens the file once, keeps the descriptor while the
// file is renamed into place, reads as far as the writer says it has come
// and, once told that the writer is done, reads to the end.
//
// Should the descriptor turn out not to be the finished file (never opened,
// or a different file by then), the finished file is hashed from the start
// instead, so the result never depends on having followed the writer.
//
// The methods are for one thread (the one that hears from the writer); the
// result is handed to a callback on the worker thread.
class GrowingFileHasher {
 public:
  using Done = std::function<void(FileHashResult)>;

  GrowingFileHasher() = default;
  // Stops the worker without calling the callback and waits for it.
  ~GrowingFileHasher();
  GrowingFileHasher(const GrowingFileHasher&) = delete;
  GrowingFileHasher& operator=(const GrowingFileHasher&) = delete;

  // Opens the file being written and starts following it. False while the
  // file cannot be opened (it may not exist yet); true once it is open.
  bool Open(const std::filesystem::path& path);
  bool IsOpen() const { return fd_ >= 0; }
  // How far the worker has read so far (for tests and measurements).
  std::uint64_t HashedSoFar() const { return hashed_.load(); }

  // The writer has put this many bytes into the file so far.
  void DataAvailable(std::uint64_t bytes);

  // The writer is done and the complete file is at final_path. The worker
  // reads what is left and calls done with the result (on the worker thread,
  // or on this one when no worker can be started; done must not destroy this
  // object). Called once.
  void Finish(std::filesystem::path final_path, Done done);

 private:
  void Run(std::stop_token stop);
  // The digest, or nothing once told to stop.
  std::optional<FileHashResult> Hash(std::stop_token stop);
  // Hands the result to the callback, unless told to stop.
  void Deliver(FileHashResult result);
  // After a failure on the worker (memory, most likely): once the writer
  // is done, the result says why. Nothing leaves the thread.
  void Fail(const char* why) noexcept;
  // False when no thread could be started.
  bool StartWorker();

  int fd_ = -1;
  // Its stop token ends a read under way when this object goes.
  std::jthread worker_;
  std::atomic<std::uint64_t> hashed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_:
  std::uint64_t available_ = 0;
  bool finishing_ = false;
  bool stop_ = false;
  std::filesystem::path final_path_;
  Done done_;
};

}  // namespace korvela::verify
