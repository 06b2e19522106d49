#include "downloads/inflight_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "downloads/download_naming.h"

namespace korvela::downloads {
namespace {

namespace fs = std::filesystem;

std::string Reason(int error) { return std::strerror(error); }

// Replaces a name only when the target is free: renameat2 with
// RENAME_NOREPLACE, or, on file systems without it, a hard link (which
// also fails on an existing name) followed by removing the old name.
int MoveWithoutReplacing(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  unlinkat(from_dir, from, 0);
  return 0;
}

}  // namespace

InFlightFolder::InFlightFolder(fs::path download_folder, core::UniqueFd folder_fd, core::UniqueFd private_fd,
                               FileIdentity identity)
    : download_folder_(std::move(download_folder)),
      path_(download_folder_ / kInFlightFolderName),
      identity_(identity),
      folder_fd_(std::move(folder_fd)),
      private_fd_(std::move(private_fd)) {}

std::unique_ptr<InFlightFolder> InFlightFolder::Open(const fs::path& download_folder, std::string& error) {
  std::error_code fs_error;
  fs::create_directories(download_folder, fs_error);
  core::UniqueFd folder(::open(download_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    error = "The download folder " + download_folder.string() + " cannot be opened: " + Reason(errno);
    return nullptr;
  }
  const std::string where = (download_folder / kInFlightFolderName).string();
  if (mkdirat(folder.Get(), kInFlightFolderName, 0700) != 0 && errno != EEXIST) {
    error = "The folder for unfinished downloads " + where + " cannot be created: " + Reason(errno);
    return nullptr;
  }
  core::UniqueFd inside(openat(folder.Get(), kInFlightFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inside) {
    const int open_error = errno;
    error = "The folder for unfinished downloads " + where +
            (open_error == ELOOP || open_error == ENOTDIR ? " is not a folder of the program's own."
                                                          : " cannot be opened: " + Reason(open_error));
    return nullptr;
  }
  struct stat info {};
  if (fstat(inside.Get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    error = "The folder for unfinished downloads " + where + " belongs to someone else.";
    return nullptr;
  }
  // It is ours: whoever opened it to others, it is closed to them again.
  if ((info.st_mode & 077) != 0 && fchmod(inside.Get(), 0700) != 0) {
    error = "The folder for unfinished downloads " + where + " cannot be made private: " + Reason(errno);
    return nullptr;
  }
  const FileIdentity identity{info.st_dev, info.st_ino};
  return std::unique_ptr<InFlightFolder>(
      new InFlightFolder(download_folder, std::move(folder), std::move(inside), identity));
}

core::UniqueFd InFlightFolder::Create(const std::string& name, FileIdentity& identity, std::string& error) const {
  core::UniqueFd fd(openat(private_fd_.Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat info {};
  if (!fd || fstat(fd.Get(), &info) != 0) {
    error = "The file " + (path_ / name).string() + " cannot be created: " + Reason(errno);
    return {};
  }
  identity = {info.st_dev, info.st_ino};
  return fd;
}

core::UniqueFd InFlightFolder::OpenExisting(const std::string& name, FileIdentity& identity, std::string& error) const {
  core::UniqueFd fd(openat(private_fd_.Get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.Get(), &info) != 0) {
    error = "The file " + (path_ / name).string() + " cannot be opened: " + Reason(errno);
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    error = "The file " + (path_ / name).string() + " is not a regular file.";
    return {};
  }
  identity = {info.st_dev, info.st_ino};
  return fd;
}

std::optional<FileIdentity> InFlightFolder::Identify(const std::string& name) const {
  struct stat info {};
  if (fstatat(private_fd_.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino};
}

bool InFlightFolder::IsLocked(const std::string& name) const {
  core::UniqueFd fd(openat(private_fd_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  // A shared lock for the look: two windows looking at once do not stand in
  // each other's way, and the owner's exclusive lock refuses it.
  if (flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

bool InFlightFolder::RemoveIfSame(const std::string& name, const FileIdentity& identity) const {
  const auto now = Identify(name);
  if (!now || !(*now == identity)) return false;
  return unlinkat(private_fd_.Get(), name.c_str(), 0) == 0;
}

bool InFlightFolder::Replace(const std::string& from, const std::string& to, std::string& error) const {
  if (renameat(private_fd_.Get(), from.c_str(), private_fd_.Get(), to.c_str()) == 0) return true;
  error = "The file " + (path_ / to).string() + " cannot be replaced: " + Reason(errno);
  return false;
}

std::optional<fs::path> InFlightFolder::MoveIntoPlace(const std::string& name, const std::string& safe_name,
                                                      std::string& error) const {
  for (int n = 0; n < 10000; ++n) {
    const std::string candidate = NumberedDownloadName(safe_name, n);
    const int result = MoveWithoutReplacing(private_fd_.Get(), name.c_str(), folder_fd_.Get(), candidate.c_str());
    if (result == 0) return download_folder_ / candidate;
    if (result != EEXIST) {
      error = "The finished file could not be moved into place: " + Reason(result);
      return std::nullopt;
    }
  }
  error = "The finished file could not be moved into place: no free name was found.";
  return std::nullopt;
}

bool LockOwnership(int fd) {
  // A look by another window (IsLocked) holds its lock for a moment only.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // no locks here: nothing to go by
    usleep(10 * 1000);
  }
  return false;
}

}  // namespace korvela::downloads
