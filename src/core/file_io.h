#pragma once

#include <string>

namespace korvela::core {

// Reads a whole file through a descriptor, so that every failure has an
// errno (in `error`); content gets what was read.
bool ReadWholeFile(const std::string& path, std::string& content, int& error);

// Writes all of data to fd, going on after interruptions; false with the
// errno in `error` when a write fails.
bool WriteAll(int fd, const std::string& data, int& error);

}  // namespace korvela::core
