#include "update/update_file.h"

// The update file is plain ASCII, so CSimpleIniA works on its bytes as they
// are and needs no character conversion library. Debian's header holds the
// template definitions behind SI_IMPLEMENTATION; taking them from the header
// keeps the program free of the prebuilt library and its ICU dependency.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace korvela::update {

std::string ReadPublishedVersion(const std::string& path) {
  // CSimpleIniA compares section and key names without regard to case.
  CSimpleIniA ini;
  if (ini.LoadFile(path.c_str()) < 0) return kMissingVersion;
  const char* value = ini.GetValue(kUpdateSection, kVersionKey, kMissingVersion);
  return value ? value : kMissingVersion;
}

}  // namespace korvela::update
