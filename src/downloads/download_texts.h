#pragma once

#include <cstdint>
#include <string>

namespace korvela::downloads {

// "1.5 MB", "980 kB", "12 bytes": sizes as the dialog shows them.
std::string FormatBytes(std::uint64_t bytes);

// Why a download without an announced size was stopped at `limit`.
std::string UnannouncedLimitReason(std::uint64_t limit);

}  // namespace korvela::downloads
