// Reading the published version from an update file with any content.

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "update/update_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static korvela::fuzz::InputFile file;
  const std::string version = korvela::update::ReadPublishedVersion(file.Write(data, size));
  // The value comes from the file or is the fixed default; either way it is
  // one line of it at most.
  if (version.size() > size && version != korvela::update::kMissingVersion)
    korvela::fuzz::Fail("a version longer than the file");
  if (version.find('\n') != std::string::npos) korvela::fuzz::Fail("a version spanning lines");
  return 0;
}
