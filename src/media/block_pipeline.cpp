#include "media/block_pipeline.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace korvela::media {

BlockPipeline::BlockPipeline(std::size_t block_size, std::size_t count)
    : block_size_((block_size + kAlignment - 1) / kAlignment * kAlignment) {
  for (std::size_t i = 0; i < count; ++i) {
    auto* memory = static_cast<unsigned char*>(std::aligned_alloc(kAlignment, block_size_));
    if (memory == nullptr) throw std::bad_alloc();
    buffers_.emplace_back(memory);
  }
}

bool BlockPipeline::Run(const std::vector<Stage>& stages, std::stop_token stop) {
  const std::size_t count = buffers_.size();
  std::vector<Block> blocks(count);
  for (std::size_t i = 0; i < count; ++i) blocks[i] = Block{buffers_[i].get(), block_size_};

  std::mutex mutex;
  std::condition_variable changed;
  // Blocks each stage has finished; the number of blocks once the first
  // stage has read the last; whether the chain stops.
  std::vector<std::uint64_t> done(stages.size(), 0);
  std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
  bool aborted = false;
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(mutex);
    aborted = true;
    changed.notify_all();
  });

  auto run_stage = [&](std::size_t k) {
    for (std::uint64_t sequence = 0;; ++sequence) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          if (aborted) return true;
          if (k == 0) return sequence < done.back() + count;
          return done[k - 1] > sequence || sequence >= total;
        });
        if (aborted || sequence >= total) return;
      }
      Block& block = blocks[sequence % count];
      if (k == 0) block.last = false;
      const bool ok = stages[k](block);
      std::lock_guard lock(mutex);
      if (!ok) {
        aborted = true;
      } else {
        ++done[k];
        if (k == 0 && block.last) total = sequence + 1;
      }
      changed.notify_all();
      if (!ok || (k == 0 && block.last)) return;
    }
  };

  std::vector<std::jthread> threads;
  for (std::size_t k = 1; k < stages.size(); ++k) threads.emplace_back(run_stage, k);
  run_stage(0);
  threads.clear();
  std::lock_guard lock(mutex);
  return !aborted;
}

}  // namespace korvela::media
