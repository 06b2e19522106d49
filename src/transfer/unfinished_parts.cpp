#include "transfer/unfinished_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "transfer/part_file.h"

namespace korvela::transfer {

std::vector<Unfinished> ListUnfinished(const downloads::InFlightFolder& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder.Path(), error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<Unfinished> found;
  for (const auto& name : names) {
    const auto part = PartNameOf(name);
    if (!part) continue;
    auto state = ReadState(folder, *part);
    if (!state) continue;
    downloads::FileIdentity identity;
    std::string open_error;
    const auto fd = folder.OpenExisting(*part, identity, open_error);
    struct stat info {};
    if (!fd || fstat(fd.Get(), &info) != 0) continue;
    const auto length = VouchedBytes(*state, static_cast<std::uint64_t>(info.st_size));
    found.push_back({*part, std::move(*state), identity, length, folder.IsLocked(*part)});
  }
  return found;
}

}  // namespace korvela::transfer
