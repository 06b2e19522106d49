#include "media/drive_holding.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace korvela::media {
namespace {

std::string SysfsFolder(std::uint64_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

void AddWithParts(std::uint64_t device, std::set<std::uint64_t>& devices, int depth);

// A loop device's backing file lives on a device of its own.
void AddBackingFile(std::uint64_t device, std::set<std::uint64_t>& devices, int depth) {
  std::ifstream backing(SysfsFolder(device) + "/loop/backing_file");
  std::string file;
  if (!std::getline(backing, file) || file.empty()) return;
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0) AddWithParts(status.st_dev, devices, depth + 1);
}

void AddWithParts(std::uint64_t device, std::set<std::uint64_t>& devices, int depth) {
  if (depth > 8 || !devices.insert(device).second) return;
  std::error_code error;
  for (const auto& slave : std::filesystem::directory_iterator(SysfsFolder(device) + "/slaves", error)) {
    std::ifstream numbers(slave.path() / "dev");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char colon = 0;
    if (numbers >> major_number >> colon >> minor_number && colon == ':') {
      AddWithParts(makedev(major_number, minor_number), devices, depth + 1);
    }
  }
  AddBackingFile(device, devices, depth);
}

// The device a mount names as its source, for file systems (btrfs) whose
// st_dev is not a block device.
void AddMountSource(const std::filesystem::path& path, std::uint64_t device, std::set<std::uint64_t>& devices) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  std::string best_point;
  std::string best_source;
  const std::string target = path.string();
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2 ||
        makedev(major_number, minor_number) != device) {
      continue;
    }
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    const bool inside = target == point || point == "/" || target.starts_with(point + "/");
    if (inside && point.size() >= best_point.size()) {
      best_point = point;
      best_source = source;
    }
  }
  struct stat status {};
  if (!best_source.empty() && best_source.front() == '/' && ::stat(best_source.c_str(), &status) == 0 &&
      S_ISBLK(status.st_mode)) {
    AddWithParts(status.st_rdev, devices, 0);
  }
}

}  // namespace

std::set<std::uint64_t> DevicesHolding(const std::filesystem::path& path) {
  std::set<std::uint64_t> devices;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return devices;
  struct stat status {};
  if (::stat(real.c_str(), &status) != 0) return devices;
  AddWithParts(status.st_dev, devices, 0);
  AddMountSource(real, status.st_dev, devices);
  return devices;
}

}  // namespace korvela::media
