#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace korvela::media {

// A few page-aligned buffers passed through a chain of stages, each on a
// thread of its own, block after block in order: while one block is being
// written the next is being hashed and the one after it read. The memory is
// the buffers, whatever the length of the image.
class BlockPipeline {
 public:
  struct Block {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    // Set by the first stage: the bytes of data in the buffer, where they
    // go, and whether this is the last block.
    std::size_t length = 0;
    std::uint64_t offset = 0;
    bool last = false;
  };
  // Returns false to stop the whole chain (the stage keeps its reason).
  using Stage = std::function<bool(Block&)>;

  BlockPipeline(std::size_t block_size, std::size_t count);

  // Runs the stages until every stage has handled the block the first stage
  // marked last (true), or a stage failed or `stop` was requested (false).
  // The first stage runs on the calling thread.
  bool Run(const std::vector<Stage>& stages, std::stop_token stop);

  static constexpr std::size_t kAlignment = 4096;

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::size_t block_size_;
  std::vector<std::unique_ptr<unsigned char, Free>> buffers_;
};

}  // namespace korvela::media
