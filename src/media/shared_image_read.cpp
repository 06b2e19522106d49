#include "media/shared_image_read.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/packed_input.h"

namespace korvela::media {

// What one writer's worker reads: the shared blocks, at its own pace.
class SharedImageRead::Writer : public ImageReader {
 public:
  Writer(SharedImageRead& group, std::size_t index) : group_(group), index_(index) {}
  ~Writer() override { group_.Leave(index_); }
  ReadResult Read(unsigned char* out, std::size_t size) override { return group_.ReadFor(index_, out, size); }
  std::uint64_t FileBytesRead() const override { return group_.FileBytesRead(); }

 private:
  SharedImageRead& group_;
  std::size_t index_;
};

SharedImageRead::SharedImageRead(std::size_t writers, std::size_t block_size, std::size_t blocks)
    : block_size_(block_size), slots_(std::max<std::size_t>(blocks, 1)), positions_(writers, 0), in_(writers, true) {
  for (Slot& slot : slots_) slot.data.resize(block_size_);
}

SharedImageRead::~SharedImageRead() = default;

std::unique_ptr<ImageReader> SharedImageRead::Join(std::size_t index, int image_fd, const ImageInfo& info,
                                                   const ReaderOptions& options, bool digest_wanted,
                                                   std::string* error) {
  std::lock_guard lock(mutex_);
  if (index >= in_.size() || !in_[index]) {
    *error = "The drive has left the group.";
    return nullptr;
  }
  if (!opened_) {
    opened_ = true;
    core::UniqueFd reader_fd(::fcntl(image_fd, F_DUPFD_CLOEXEC, 0));
    if (!reader_fd) {
      open_error_ = ReadErrorText(errno);
    } else {
      ReaderOptions reader_options = options;
      if (digest_wanted && info.compression != Compression::None) {
        digest_fd_ = core::UniqueFd(::fcntl(image_fd, F_DUPFD_CLOEXEC, 0));
        if (digest_fd_) {
          digest_ = std::make_unique<FileDigest>(digest_fd_.Get());
          reader_options.file_digest = digest_.get();
        }
      }
      reader_ = OpenImageReader(std::move(reader_fd), info, &open_error_, reader_options);
    }
  }
  if (!reader_) {
    *error = open_error_;
    return nullptr;
  }
  return std::make_unique<Writer>(*this, index);
}

void SharedImageRead::Leave(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (index >= in_.size() || !in_[index]) return;
    in_[index] = false;
  }
  changed_.notify_all();
}

ReadResult SharedImageRead::ReadFor(std::size_t index, unsigned char* out, std::size_t size) {
  std::unique_lock lock(mutex_);
  ReadResult result;
  while (result.bytes < size) {
    if (image_size_ && positions_[index] >= *image_size_) {
      result.end = true;
      break;
    }
    if (!in_[index]) {
      result.error = "The drive has left the group.";
      result.bytes = 0;
      return result;
    }
    const std::uint64_t block = positions_[index] / block_size_;
    if (block < produced_) {
      Slot& slot = slots_[block % slots_.size()];
      const std::size_t offset = static_cast<std::size_t>(positions_[index] % block_size_);
      if (!slot.error.empty()) {
        result.error = slot.error;
        result.bytes = 0;
        return result;
      }
      const std::size_t take = std::min(size - result.bytes, slot.length - offset);
      std::memcpy(out + result.bytes, slot.data.data() + offset, take);
      result.bytes += take;
      positions_[index] += take;
      if (offset + take == slot.length && slot.end) {
        result.end = true;
        break;
      }
      // Taken whole: a writer waiting for its slot may read on.
      if (offset + take == slot.length) changed_.notify_all();
      continue;
    }
    // The block is not read yet: read it when its slot is free (every writer
    // still in has taken what it held), else wait.
    std::uint64_t slowest = produced_;
    for (std::size_t other = 0; other < in_.size(); ++other) {
      if (in_[other]) slowest = std::min(slowest, positions_[other] / block_size_);
    }
    if (producing_ || produced_ >= slowest + slots_.size()) {
      changed_.wait(lock);
      continue;
    }
    producing_ = true;
    Slot& slot = slots_[produced_ % slots_.size()];
    lock.unlock();
    // The unpacker runs outside the lock: the writers copy meanwhile.
    slot.length = 0;
    slot.end = false;
    slot.error.clear();
    while (!slot.end && slot.length < block_size_ && slot.error.empty()) {
      const ReadResult read = reader_->Read(slot.data.data() + slot.length, block_size_ - slot.length);
      if (!read.error.empty()) {
        slot.error = read.error;
      } else if (read.bytes == 0 && !read.end) {
        slot.error = kDamagedImageText;
      }
      slot.length += read.bytes;
      slot.end = read.end;
    }
    const std::uint64_t file_bytes = reader_->FileBytesRead();
    lock.lock();
    file_bytes_ = file_bytes;
    if (slot.end) image_size_ = produced_ * block_size_ + slot.length;
    producing_ = false;
    ++produced_;
    changed_.notify_all();
  }
  return result;
}

std::uint64_t SharedImageRead::FileBytesRead() const {
  std::lock_guard lock(mutex_);
  return file_bytes_;
}

std::uint64_t SharedImageRead::BlocksRead() const {
  std::lock_guard lock(mutex_);
  return produced_;
}

std::optional<std::string> SharedImageRead::FinishFileDigest(std::uint64_t file_size) {
  std::lock_guard lock(mutex_);
  if (!digest_) return std::nullopt;
  if (!digest_finished_) {
    digest_finished_ = true;
    digest_result_ = digest_->Finish(file_size);
  }
  return digest_result_;
}

}  // namespace korvela::media
