#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/file_io.h"

namespace korvela::core {
namespace {

Outcome Failed(const std::string& what, int error) { return Outcome::Failure(what + ": " + ErrorText(error)); }

// Creates a new, empty file beside `path` that no one else uses: hidden, and
// named after the file, the process and a counter.
int CreateTemporaryBeside(const std::string& path, std::string& temporary, int& error) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = FolderOfFile(path);
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = (folder == "/" ? std::string("/") : folder + "/") + "." + base + ".tmp-" + std::to_string(::getpid()) +
                "-" + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  error = errno;
  return -1;
}

}  // namespace

std::string ErrorText(int error) { return std::system_category().message(error); }

std::string FolderOfFile(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Outcome ReplaceFileContents(const std::string& path, const std::string& bytes, const ReplaceOptions& options) {
  struct stat existing {};
  const bool exists = options.keep_mode && ::stat(path.c_str(), &existing) == 0;

  std::string temporary;
  int error = 0;
  const int fd = CreateTemporaryBeside(path, temporary, error);
  if (fd < 0) return Failed(FolderOfFile(path), error);
  const auto discard = [&](int failure) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return Failed(path, failure);
  };
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return discard(errno);
  if (!WriteAll(fd, bytes, error)) return discard(error);
  if (options.sync && ::fsync(fd) != 0) return discard(errno);
  if (::close(fd) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return Failed(path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return Failed(path, error);
  }
  if (options.sync) {
    // The rename itself reaches the disk with the folder's entry.
    const int folder_fd = ::open(FolderOfFile(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
      ::fsync(folder_fd);
      ::close(folder_fd);
    }
  }
  return Outcome::Success();
}

}  // namespace korvela::core
