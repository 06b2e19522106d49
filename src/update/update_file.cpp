#include "update/update_file.h"

#include "core/ini_file.h"

namespace korvela::update {

std::string ReadPublishedVersion(const std::string& path) {
  // CSimpleIniA compares section and key names without regard to case.
  CSimpleIniA ini;
  if (ini.LoadFile(path.c_str()) < 0) return kMissingVersion;
  const char* value = ini.GetValue(kUpdateSection, kVersionKey, kMissingVersion);
  return value ? value : kMissingVersion;
}

}  // namespace korvela::update
