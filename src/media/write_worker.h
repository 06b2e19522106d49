#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "media/image_reader.h"
#include "media/write_job.h"

namespace korvela::media {

// The size of the open device and the unit its O_DIRECT transfers are
// padded to: BLKGETSIZE64 and BLKSSZGET for a block device, the length and
// 512 for a regular file (which the tests hand out).
struct DeviceGeometry {
  std::uint64_t size = 0;
  std::size_t sector = 512;
};
std::optional<DeviceGeometry> GeometryOf(int fd, std::string* error);

// What the worker tells the GUI thread while it runs.
// The worker's blocks of WorkerSettings::block_size: one being read, one
// hashed, one written and one to spare.
inline constexpr std::size_t kWorkerBlocks = 4;

struct WorkerCounters {
  std::atomic<WritePhase> phase{WritePhase::Writing};
  // Bytes written or read back in this phase; bytes written in all; how
  // far through the image file the reader is.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> file_bytes{0};
};

struct WorkerResult {
  WriteFailure failure = WriteFailure::None;
  // The sentence for failures that carry their own words.
  std::string detail;
  // The errno of a failed read or write, when that was the failure.
  int error_number = 0;
  // An error of the kind a pulled drive gives: the GUI thread decides
  // whether the drive went.
  bool suggests_removal = false;
  bool cancelled = false;
  // The phase the worker was in when it stopped.
  WritePhase phase = WritePhase::Writing;
  std::uint64_t bytes_written = 0;
  std::uint64_t image_size = 0;
};

struct WorkerSettings {
  int fd = -1;
  DeviceGeometry geometry;
  std::size_t block_size = 4 * 1024 * 1024;
  std::function<void()> before_verify;
  std::function<void(std::uint64_t)> after_block;
  // Called on the worker once the last block is written, with the SHA-256
  // of what was written: false when the image is not the one that was
  // verified, which ends the write. Empty: nothing to compare with.
  std::function<bool(const std::string& written_sha256)> image_unchanged;
  // Called on the worker when a packed image does not unpack: true when its
  // file is no longer the one that was verified, which the user is told
  // rather than damage (a changed zip fails its member's CRC first). Empty:
  // nothing to compare with.
  std::function<bool()> file_changed;
  // Called on the worker as it enters Finishing and Verifying.
  std::function<void(WritePhase)> on_phase;
};

// Writes what `reader` gives to the device in aligned blocks, hashing it on
// the way; fdatasync; reads the written length back with O_DIRECT and
// compares the digests. Runs on the caller's thread (the job's worker) and
// stops between blocks once `stop` is requested.
WorkerResult WriteAndVerify(ImageReader& reader, const WorkerSettings& settings, WorkerCounters& counters,
                            std::stop_token stop);

}  // namespace korvela::media
