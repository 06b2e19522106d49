#include "media/write_worker.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "media/block_pipeline.h"
#include "media/drive.h"
#include "media/packed_input.h"
#include "media/write_errors.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace {

std::size_t RoundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

std::string SystemWords(const char* what, int error_number) {
  return std::string(what) + std::strerror(error_number) + ".";
}

}  // namespace

std::optional<DeviceGeometry> GeometryOf(int fd, std::string* error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    *error = SystemWords("The drive cannot be examined: ", errno);
    return std::nullopt;
  }
  DeviceGeometry geometry;
  if (S_ISBLK(status.st_mode)) {
    std::uint64_t size = 0;
    int sector = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || ::ioctl(fd, BLKSSZGET, &sector) != 0 || sector <= 0) {
      *error = SystemWords("The size of the drive cannot be read: ", errno);
      return std::nullopt;
    }
    geometry.size = size;
    geometry.sector = static_cast<std::size_t>(sector);
  } else if (S_ISREG(status.st_mode)) {
    geometry.size = static_cast<std::uint64_t>(status.st_size);
  } else {
    *error = "The drive service handed over something that is not a drive.";
    return std::nullopt;
  }
  return geometry;
}

WorkerResult WriteAndVerify(ImageReader& reader, const WorkerSettings& settings, WorkerCounters& counters,
                            std::stop_token stop) {
  WorkerResult result;
  const std::size_t sector = settings.geometry.sector;
  const std::uint64_t device_size = settings.geometry.size;
  BlockPipeline pipeline(RoundUp(settings.block_size, sector), kWorkerBlocks);
  // Stages fail on their own threads; the first failure is the one told.
  std::mutex failure_mutex;
  auto fail = [&](WriteFailure failure, std::string detail = {}, int error_number = 0) {
    std::lock_guard lock(failure_mutex);
    if (result.failure != WriteFailure::None) return false;
    result.failure = failure;
    result.detail = std::move(detail);
    result.error_number = error_number;
    result.suggests_removal = error_number != 0 && SuggestsRemoval(error_number);
    return false;
  };

  // Writing: read (and unpack) into the block, hash it, write it.
  counters.phase = WritePhase::Writing;
  result.phase = WritePhase::Writing;
  verify::Sha256 written_digest;
  std::uint64_t next_offset = 0;
  const std::vector<BlockPipeline::Stage> write_stages = {
      [&](BlockPipeline::Block& block) {
        // Only the reader's end ends the image: a short read is read on
        // from, never taken for the end (which would write a shorter image
        // and verify it against itself).
        block.length = 0;
        bool end = false;
        while (!end && block.length < block.capacity) {
          const ReadResult read = reader.Read(block.data + block.length, block.capacity - block.length);
          if (!read.error.empty()) return fail(WriteFailure::ImageDamaged, read.error);
          if (read.bytes == 0 && !read.end) return fail(WriteFailure::ImageDamaged, kDamagedImageText);
          block.length += read.bytes;
          end = read.end;
        }
        block.last = end;
        block.offset = next_offset;
        next_offset += block.length;
        counters.file_bytes = reader.FileBytesRead();
        if (block.offset + block.length > device_size) {
          return fail(WriteFailure::TooSmall, "The image does not fit: the drive holds only " +
                                                  DriveSizeText(device_size) + ". What was written is incomplete.");
        }
        // The last block is padded to whole sectors: O_DIRECT moves no less.
        const std::size_t padded = RoundUp(block.length, sector);
        std::memset(block.data + block.length, 0, padded - block.length);
        return true;
      },
      [&](BlockPipeline::Block& block) {
        written_digest.Update(block.data, block.length);
        return true;
      },
      [&](BlockPipeline::Block& block) {
        const std::size_t padded = RoundUp(block.length, sector);
        std::size_t done = 0;
        while (done < padded) {
          const ssize_t n =
              ::pwrite(settings.fd, block.data + done, padded - done, static_cast<off_t>(block.offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            const int error_number = errno;
            const WriteFailure failure = ClassifyWriteError(error_number, block.offset + done == 0);
            return fail(failure, SystemWords("The drive could not be written: ", error_number), error_number);
          }
          if (n == 0) return fail(WriteFailure::NoSpace, {}, ENOSPC);
          done += static_cast<std::size_t>(n);
        }
        result.bytes_written = block.offset + block.length;
        counters.bytes = result.bytes_written;
        counters.written = result.bytes_written;
        if (settings.after_block) settings.after_block(result.bytes_written);
        return true;
      },
  };
  if (!pipeline.Run(write_stages, stop)) {
    result.cancelled = result.failure == WriteFailure::None;
    if (result.failure == WriteFailure::ImageDamaged && settings.file_changed && settings.file_changed()) {
      result.failure = WriteFailure::ImageChanged;
      result.detail.clear();
    }
    return result;
  }
  result.image_size = result.bytes_written;
  if (result.image_size == 0) {
    fail(WriteFailure::ImageDamaged, "The image is empty.");
    return result;
  }
  const std::string written_hex = written_digest.FinishHex();
  if (settings.image_unchanged && !settings.image_unchanged(written_hex)) {
    fail(WriteFailure::ImageChanged);
    return result;
  }

  // Finishing: what the drive still holds in its cache.
  counters.phase = WritePhase::Finishing;
  result.phase = WritePhase::Finishing;
  if (settings.on_phase) settings.on_phase(WritePhase::Finishing);
  if (::fdatasync(settings.fd) != 0) {
    const int error_number = errno;
    fail(WriteFailure::Io, SystemWords("The drive could not finish writing: ", error_number), error_number);
    return result;
  }
  if (stop.stop_requested()) {
    result.cancelled = true;
    return result;
  }
  if (settings.before_verify) settings.before_verify();

  // Verifying: the written length read back past every cache.
  counters.bytes = 0;
  counters.phase = WritePhase::Verifying;
  result.phase = WritePhase::Verifying;
  if (settings.on_phase) settings.on_phase(WritePhase::Verifying);
  const int flags = ::fcntl(settings.fd, F_GETFL);
  if (flags >= 0 && !(flags & O_DIRECT) && ::fcntl(settings.fd, F_SETFL, flags | O_DIRECT) != 0) {
    // Without O_DIRECT the pages just written are dropped, so that they are
    // read from the drive and not from memory.
    ::posix_fadvise(settings.fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  verify::Sha256 read_digest;
  const std::uint64_t length = result.image_size;
  std::uint64_t read_offset = 0;
  const std::vector<BlockPipeline::Stage> verify_stages = {
      [&](BlockPipeline::Block& block) {
        block.offset = read_offset;
        block.length = static_cast<std::size_t>(std::min<std::uint64_t>(block.capacity, length - read_offset));
        block.last = read_offset + block.length == length;
        const std::size_t padded = RoundUp(block.length, sector);
        std::size_t done = 0;
        while (done < padded) {
          const ssize_t n =
              ::pread(settings.fd, block.data + done, padded - done, static_cast<off_t>(block.offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            const int error_number = errno;
            return fail(WriteFailure::Io, SystemWords("The drive could not be read back: ", error_number),
                        error_number);
          }
          // A drive that ends before what was written to it does not hold it.
          if (n == 0) return fail(WriteFailure::Mismatch);
          done += static_cast<std::size_t>(n);
        }
        read_offset += block.length;
        return true;
      },
      [&](BlockPipeline::Block& block) {
        read_digest.Update(block.data, block.length);
        counters.bytes = block.offset + block.length;
        return true;
      },
  };
  if (!pipeline.Run(verify_stages, stop)) {
    result.cancelled = result.failure == WriteFailure::None;
    return result;
  }
  if (read_digest.FinishHex() != written_hex) fail(WriteFailure::Mismatch);
  return result;
}

}  // namespace korvela::media
