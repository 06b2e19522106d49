#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/signal.h>

#include "core/gui_poster.h"
#include "media/drive.h"
#include "media/image_reader.h"

namespace korvela::media {

class DriveAccess;
class DriveMonitor;
class SharedImageRead;

// The phases of a write, in the order they run.
enum class WritePhase {
  Checking,    // the image's kind and size
  Unmounting,  // Filesystem.Unmount on every mounted filesystem of the drive
  Opening,     // Block.OpenDevice: the password prompt, if any, is now
  Writing,     // the image, unpacked on the fly, in aligned blocks
  Finishing,   // fdatasync: what the drive still holds in its cache
  Verifying,   // the written length read back and compared by digest
  Closing,     // the descriptor closed, Block.Rescan
  Ejecting,    // Drive.PowerOff, else Drive.Eject
  // The Windows installer stick's own steps.
  Formatting,    // Block.Format: a new GPT
  Partitioning,  // PartitionTable.CreatePartitionAndFormat: one FAT32 partition
  Mounting,      // Filesystem.Mount
  CopyingFiles,  // every file of the disc's UDF tree
  SplittingWim,  // sources/install.wim split into install.swm parts
  ReadingBack,   // every file read back and compared by digest
};

// "Writing...", "Finishing...", "Verifying..." and so on.
std::string PhaseText(WritePhase phase);
// The step's name in the list of a job's steps: "Check the image", "Write".
std::string StepName(WritePhase phase);

struct WriteProgress {
  WritePhase phase = WritePhase::Checking;
  // Bytes written (Writing, Finishing) or read back (Verifying).
  std::uint64_t bytes = 0;
  // What the phase will reach, when known (an image of unknown size: the
  // total is known once it has been written, so Verifying always has one).
  std::optional<std::uint64_t> total;
  // From 0 to 1 within the phase; for an image of unknown size, how far
  // through the compressed file the writer is. Empty when not known.
  std::optional<double> fraction;
  // Over the last few seconds of the phase; 0 until there is a figure.
  double bytes_per_second = 0;
  std::optional<std::chrono::seconds> time_left;
};

enum class WriteOutcome { Written, Failed, Cancelled };

// The failures the user is told apart, each with its own text.
enum class WriteFailure {
  None,
  ImageUnusable,   // unreadable, or a packing the writer cannot follow
  WindowsImage,    // a Windows installation image
  TooSmall,        // the image is larger than the drive
  UnmountFailed,   // a filesystem of the drive is busy
  NotAuthorized,   // permission refused or dismissed
  NoAgent,         // nobody to ask for the password
  WriteProtected,  // EPERM/EROFS on the first write
  NoSpace,         // ENOSPC, or a device shorter than it claims
  Removed,         // the drive went away before the end
  ImageDamaged,    // the compressed image does not unpack
  Mismatch,        // the read-back differs
  ImageChanged,    // the image is no longer the file that was verified
  DriveChanged,    // the medium, size or device is not the one confirmed
  Io,              // another read or write error
  Other,
};

struct WriteEnd {
  WriteOutcome outcome = WriteOutcome::Failed;
  WriteFailure failure = WriteFailure::None;
  // In plain words: "Written and verified. You can remove the drive.", the
  // failure's text, or what cancelling left.
  std::string message;
  // Bytes written to the drive (the image's length).
  std::uint64_t bytes_written = 0;
  // The step the job failed or was cancelled in; empty once written.
  std::optional<WritePhase> stopped_in;
};

// Settings with sound defaults; the tests and the benchmark change them.
struct WriteOptions {
  // The size of one write; a multiple of the page size.
  std::size_t block_size = 4 * 1024 * 1024;
  // The unpacking (the xz decoder's threads and memory).
  ReaderOptions reader;
  // The open(2) flags OpenDevice asks for beside "rw".
  int open_flags = 0;  // 0: O_EXCL|O_DIRECT|O_CLOEXEC
  // How often progress is reported.
  std::chrono::milliseconds progress_interval{200};
  // How long an I/O error waits for the drive's object to go before it is
  // reported as an I/O error rather than as a pulled drive.
  std::chrono::milliseconds removal_grace{1500};
  // Called on the worker after the fdatasync, before the read-back: the
  // tests change the target here to see the mismatch found.
  std::function<void()> before_verify;
  // Called on the worker after each block is written, with the bytes
  // written so far: the tests slow the write here, as a slow drive would.
  std::function<void(std::uint64_t)> after_block;
  // A drive of several written at once: the image is read once for all of
  // them (WriteService::PrepareGroup), and this is the drive's place in it.
  std::shared_ptr<SharedImageRead> shared_read;
  std::size_t shared_index = 0;
};

// The image a job writes, and the SHA-256 the file had when it was verified
// (empty when it was never verified). The job opens the file once and reads
// that descriptor from the check to the last byte; a file whose bytes no
// longer give this digest is never reported as written.
struct WriteSource {
  WriteSource(std::filesystem::path image_path, std::string sha256 = {})
      : path(std::move(image_path)), verified_sha256(std::move(sha256)) {}
  std::filesystem::path path;
  std::string verified_sha256;
};

// Writes one image to one drive through the phases above. The heavy work
// runs on a worker thread; progress and the end are reported on the GUI
// thread, where Start() is called. Cancel() works in every phase; the end is reported exactly
// once. Destroying the job cancels it and waits for the worker. The drive is
// the one the user confirmed: a medium, size or device that is no longer
// that one ends the job.
class WriteJob {
 public:
  // `poster` hands the worker's news to the GUI thread (the program's
  // toolkit::GuiThreadPoster()); empty: the main context of the thread that
  // calls Start().
  WriteJob(WriteSource image, Drive drive, DriveAccess& access, DriveMonitor& monitor, WriteOptions options = {},
           core::GuiPoster poster = {});
  ~WriteJob();
  WriteJob(const WriteJob&) = delete;
  WriteJob& operator=(const WriteJob&) = delete;

  void Start();
  void Cancel();
  bool Running() const;
  // The step that runs (or ran last).
  WritePhase Phase() const;
  // The job's steps in their order, as the window lists them.
  std::vector<WritePhase> Steps() const;

  sigc::signal<void(const WriteProgress&)>& signal_progress();
  sigc::signal<void(const WriteEnd&)>& signal_end();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvela::media
