#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvela::transfer {

// Runs one download's checkpoints (the sync of its part, then its state
// file) on a thread of its own, one at a time, so that a slow disk holds
// neither the pump that every transfer shares nor the download's other
// connections. The thread starts with the first checkpoint.
class CheckpointWorker {
 public:
  CheckpointWorker() = default;
  // Waits for the checkpoint under way, if any.
  ~CheckpointWorker();
  CheckpointWorker(const CheckpointWorker&) = delete;
  CheckpointWorker& operator=(const CheckpointWorker&) = delete;

  // Whether a checkpoint is under way.
  bool Busy() const;
  // Hands `job` to the thread. False, and nothing done, while another is
  // under way or when there is no thread to give (the caller runs it then).
  bool Start(std::function<void()> job);
  // Waits until the checkpoint under way, if any, is done.
  void Drain();

 private:
  void Work(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  std::jthread thread_;
};

}  // namespace korvela::transfer
