#include "media/drive.h"

#include <cstdio>

namespace korvela::media {

std::string DriveName(const Drive& drive) {
  std::string name = drive.vendor;
  if (!drive.model.empty()) {
    if (!name.empty()) name += ' ';
    name += drive.model;
  }
  return name.empty() ? "USB drive" : name;
}

bool SameMedium(const Drive& confirmed, const Drive& now) {
  return now.media_available && now.size == confirmed.size && now.block_object_path == confirmed.block_object_path &&
         now.device_number == confirmed.device_number;
}

std::string DriveLabel(const Drive& drive) { return DriveName(drive) + ", " + DriveSizeText(drive.size); }

std::string DriveSizeText(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Rounded to one decimal first, so that 999.96 MB reads "1.0 GB" and not
  // "1000.0 MB".
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace korvela::media
