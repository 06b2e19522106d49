#include "media/stick_files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/unique_fd.h"
#include "media/drive.h"
#include "media/fat_names.h"
#include "media/windows_stick_texts.h"
#include "verify/sha256.h"

namespace korvela::media {
namespace fs = std::filesystem;
namespace {

constexpr const char* kInstallWim = "sources/install.wim";
constexpr const char* kInstallEsd = "sources/install.esd";
// The largest cluster mkfs.fat picks for FAT32 at stick sizes: every file
// and folder takes whole clusters.
constexpr std::uint64_t kCluster = 32 * 1024;
constexpr std::size_t kChunk = 4 * 1024 * 1024;

std::uint64_t OnFat(std::uint64_t bytes) { return (bytes + kCluster - 1) / kCluster * kCluster; }

StickCheck Problem(StickProblem problem, std::string message) {
  StickCheck check;
  check.problem = problem;
  check.message = std::move(message);
  return check;
}

// A file being written on the stick, hashed as it is written.
class OutFile {
 public:
  bool Open(const fs::path& path) {
    fd_ = core::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    return static_cast<bool>(fd_);
  }
  bool Write(const unsigned char* data, std::size_t size) {
    hash_.Update(data, size);
    while (size > 0) {
      const ssize_t done = ::write(fd_.Get(), data, size);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        error_ = done < 0 ? errno : ENOSPC;
        return false;
      }
      data += done;
      size -= static_cast<std::size_t>(done);
    }
    return true;
  }
  // fsync, then the file's pages dropped, so that the read-back reads the drive.
  bool Close() {
    if (::fsync(fd_.Get()) != 0) {
      error_ = errno;
      return false;
    }
    ::posix_fadvise(fd_.Get(), 0, 0, POSIX_FADV_DONTNEED);
    fd_.Reset();
    return true;
  }
  std::string Digest() { return hash_.FinishHex(); }
  int error() const { return error_; }

 private:
  core::UniqueFd fd_;
  verify::Sha256 hash_;
  int error_ = 0;
};

std::string IoText(const fs::path& path, int error) {
  return "Writing " + path.filename().string() + " to the drive failed: " + std::strerror(error) + ".";
}

// The SHA-256 of the file at `path`; nothing when it cannot be read whole.
std::optional<std::string> HashFile(const fs::path& path, std::stop_token stop,
                                    const std::function<void(std::size_t)>& read) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!static_cast<bool>(fd)) return std::nullopt;
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(kChunk);
  verify::Sha256 hash;
  while (!stop.stop_requested()) {
    const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return hash.FinishHex();
    hash.Update(buffer.data(), static_cast<std::size_t>(got));
    read(static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

// Removes the in-flight files however the copy ends.
struct InflightCleanup {
  std::vector<fs::path> paths;
  ~InflightCleanup() {
    std::error_code ignored;
    for (const fs::path& path : paths) fs::remove_all(path, ignored);
  }
};

}  // namespace

std::string WindowsStickHelp(const UdfDisc& disc) {
  const DiscEntry* loader = disc.Find("efi/boot/bootx64.efi");
  if (loader == nullptr || loader->folder) return kWindowsStickBody;
  return std::string(kWindowsStickBody) + " " + kWindowsStickSecureBootText;
}

StickCheck CheckStickFiles(const UdfDisc& disc, std::uint64_t partition_bytes,
                           std::optional<std::uint64_t> inflight_free, const StickLimits& limits) {
  StickCheck check;
  if (const DiscEntry* esd = disc.Find(kInstallEsd); esd != nullptr && esd->size >= limits.fat_file_limit) {
    return Problem(StickProblem::CannotSplit, kEsdCannotSplitText);
  }
  for (const DiscEntry& entry : disc.Entries()) {
    if (entry.folder || entry.size < limits.fat_file_limit) continue;
    if (disc.Find(kInstallWim) == &entry) {
      check.split_wim = true;
      continue;
    }
    return Problem(StickProblem::FileTooLarge,
                   "The disc holds " + entry.path + " of " + DriveSizeText(entry.size) + ", too large for FAT32.");
  }
  if (const auto bad = FirstPathFatCannotHold(disc.Entries())) {
    return Problem(StickProblem::BadName, "The disc holds a file name FAT32 cannot hold: " + *bad);
  }
  std::uint64_t need = kCluster;  // the root folder
  for (const DiscEntry& entry : disc.Entries()) need += entry.folder ? kCluster : OnFat(entry.size);
  if (check.split_wim) {
    const std::uint64_t wim = disc.Find(kInstallWim)->size;
    const std::uint64_t parts = wim / limits.wim_part_bytes + 2;
    need += parts * kCluster;
    // The copy lies in the in-flight folder while it is split.
    if (inflight_free && *inflight_free < wim + (64u << 20)) {
      return Problem(StickProblem::NoRoomToSplit, std::string(kNoRoomForWimCopyText) + " It needs " +
                                                      DriveSizeText(wim) + ", and " + DriveSizeText(*inflight_free) +
                                                      " is free.");
    }
  }
  // FAT32 keeps about one part in a thousand for its tables, and 32 reserved
  // sectors; a margin of 1/64 leaves room for both at every cluster size.
  const std::uint64_t room = partition_bytes - partition_bytes / 64;
  if (need > room) {
    return Problem(StickProblem::TooSmall, "The drive is too small: the files need " + DriveSizeText(need) +
                                               " and the drive holds " + DriveSizeText(partition_bytes) + ".");
  }
  check.bytes = need;
  return check;
}

StickCheck CopyStickFiles(const UdfDisc& disc, const fs::path& root, const fs::path& inflight,
                          const StickLimits& limits, const StickProgress& progress, std::stop_token stop) {
  const StickCheck plan = CheckStickFiles(disc, UINT64_MAX / 2, std::nullopt, limits);
  if (plan.problem != StickProblem::None) return plan;
  const DiscEntry* wim = plan.split_wim ? disc.Find(kInstallWim) : nullptr;
  const std::uint64_t total = disc.TotalBytes();
  std::uint64_t done = 0;
  std::map<fs::path, std::string> written;  // path on the stick -> SHA-256
  InflightCleanup cleanup;
  const auto cancelled = [] { return Problem(StickProblem::Cancelled, kCopyCancelledText); };

  for (const DiscEntry& entry : disc.Entries()) {
    if (stop.stop_requested()) return cancelled();
    const fs::path target = root / entry.path;
    if (entry.folder) {
      std::error_code error;
      fs::create_directory(target, error);
      if (error) return Problem(StickProblem::Io, IoText(target, error.value()));
      continue;
    }
    if (&entry == wim) continue;
    OutFile out;
    if (!out.Open(target)) return Problem(StickProblem::Io, IoText(target, errno));
    std::string error;
    const bool read = disc.Read(
        entry.path,
        [&](const unsigned char* data, std::size_t size) {
          if (!out.Write(data, size)) return false;
          done += size;
          if (progress) progress(StickStage::Copying, done, total);
          return true;
        },
        stop, &error);
    if (out.error() != 0) return Problem(StickProblem::Io, IoText(target, out.error()));
    if (stop.stop_requested()) return cancelled();
    if (!read) return Problem(StickProblem::Damaged, error);
    if (!out.Close()) return Problem(StickProblem::Io, IoText(target, out.error()));
    written[target] = out.Digest();
  }

  if (wim != nullptr) {
    // libwim opens only a path: the file is copied out of the disc first.
    std::error_code error;
    fs::create_directories(inflight, error);
    const fs::path work = inflight / ("windows-stick-" + std::to_string(::getpid()));
    cleanup.paths.push_back(work);
    fs::remove_all(work, error);
    fs::create_directory(work, error);
    if (error) return Problem(StickProblem::Io, IoText(work, error.value()));
    OutFile copy;
    if (!copy.Open(work / "install.wim")) return Problem(StickProblem::Io, IoText(work / "install.wim", errno));
    std::string read_error;
    const bool read = disc.Read(
        wim->path,
        [&](const unsigned char* data, std::size_t size) {
          if (!copy.Write(data, size)) return false;
          done += size / 2;  // the copy out is half of this file's way
          if (progress) progress(StickStage::Copying, done, total);
          return true;
        },
        stop, &read_error);
    if (stop.stop_requested()) return cancelled();
    if (copy.error() != 0) return Problem(StickProblem::Io, IoText(work / "install.wim", copy.error()));
    if (!read) return Problem(StickProblem::Damaged, read_error);
    copy.Close();
    // The parts go straight onto the stick: libwim writes them there, and
    // each is hashed as it was written (from the page cache) before it is
    // flushed, dropped from the cache and read back from the drive.
    const auto split = SplitWim(
        work / "install.wim", root / "sources" / "install.swm", limits.wim_part_bytes,
        [&](std::uint64_t split_done, std::uint64_t split_total) {
          if (progress) progress(StickStage::Splitting, split_done, split_total);
        },
        stop);
    fs::remove(work / "install.wim", error);
    switch (split.error) {
      case WimSplitError::None:
        break;
      case WimSplitError::Cancelled:
        return cancelled();
      case WimSplitError::CannotSplit:
        return Problem(StickProblem::CannotSplit, split.message);
      case WimSplitError::Damaged:
        return Problem(StickProblem::Damaged, split.message);
      case WimSplitError::Failed:
        return Problem(StickProblem::Io, split.message);
    }
    for (const fs::path& part : split.parts) {
      core::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd || ::fsync(fd.Get()) != 0) return Problem(StickProblem::Io, IoText(part, errno));
      const auto digest = HashFile(part, stop, [](std::size_t) {});
      if (stop.stop_requested()) return cancelled();
      if (!digest) return Problem(StickProblem::Io, IoText(part, errno));
      ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED);
      written[part] = *digest;
    }
    done += wim->size - wim->size / 2;
  }

  std::uint64_t read_back = 0;
  std::uint64_t read_total = 0;
  for (const auto& [path, digest] : written) read_total += fs::file_size(path);
  for (const auto& [path, digest] : written) {
    const auto again = HashFile(path, stop, [&](std::size_t size) {
      read_back += size;
      if (progress) progress(StickStage::ReadingBack, read_back, read_total);
    });
    if (stop.stop_requested()) return cancelled();
    if (!again)
      return Problem(StickProblem::Io, "Reading " + path.filename().string() + " back from the drive failed.");
    if (*again != digest) {
      return Problem(StickProblem::Mismatch,
                     "The drive read back different from the disc: " + fs::relative(path, root).string());
    }
  }
  StickCheck result = plan;
  result.bytes = done;
  return result;
}

}  // namespace korvela::media
