#include "support/loop_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace korvela::test {
namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::optional<LoopDevice> LoopDevice::Create(const std::filesystem::path& file, std::string* why) {
  if (::geteuid() != 0) {
    *why = "no loop device: the tests do not run as root";
    return std::nullopt;
  }
  const std::string command = "losetup -f --show " + Quoted(file.string()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *why = "no loop device: losetup could not be run";
    return std::nullopt;
  }
  char line[512] = {};
  std::string output;
  while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
  const int status = ::pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  if (status != 0 || !output.starts_with("/dev/loop")) {
    *why = "no loop device: losetup said \"" + output + "\"";
    return std::nullopt;
  }
  return LoopDevice(output);
}

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : path_(std::move(other.path_)), read_only_(std::exchange(other.read_only_, false)) {
  other.path_.clear();
}

LoopDevice::~LoopDevice() {
  if (path_.empty()) return;
  if (read_only_ && !SetReadOnlyFlag(false)) std::fprintf(stderr, "could not make %s writable again\n", path_.c_str());
  const std::string command = "losetup -d " + Quoted(path_) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not detach %s\n", path_.c_str());
}

bool LoopDevice::SetReadOnly() {
  read_only_ = true;
  return SetReadOnlyFlag(true);
}

bool LoopDevice::SetReadOnlyFlag(bool on) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int read_only = on ? 1 : 0;
  const bool done = ::ioctl(fd, BLKROSET, &read_only) == 0;
  ::close(fd);
  return done;
}

std::optional<SmallTmpfs> SmallTmpfs::Mount(const std::filesystem::path& folder, std::uint64_t bytes,
                                            std::string* why) {
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    *why = std::string("no small tmpfs: ") + std::strerror(errno);
    return std::nullopt;
  }
  return SmallTmpfs(folder);
}

SmallTmpfs::SmallTmpfs(SmallTmpfs&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }

SmallTmpfs::~SmallTmpfs() {
  if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace korvela::test
