#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/udf_disc.h"

namespace korvela::media {

// A FAT volume label made from a disc's volume name: at most 11 characters
// of FAT's label alphabet (upper-case letters, digits, '_' and '-'; any
// other character becomes '_'). "WINDOWS" when nothing of the name is left.
std::string FatLabel(std::string_view volume_name);

// Whether FAT's long names can hold `name` (one path component): at most
// 255 UTF-16 units, no control characters or "*/:<>?\|, no trailing dot or
// space, not "." or "..".
bool FatCanHoldName(std::string_view name);

// The first path of `entries` that a FAT filesystem cannot hold: a name it
// cannot hold, or two names of one folder that differ only in letter case
// (FAT compares names without case, UDF with it).
std::optional<std::string> FirstPathFatCannotHold(const std::vector<DiscEntry>& entries);

}  // namespace korvela::media
