#pragma once

#include <string>

#include "core/outcome.h"

namespace korvela::core {

// How ReplaceFileContents treats the file it replaces.
struct ReplaceOptions {
  // The new file takes the old one's permission bits; a new file gets the
  // ordinary mode for new files (0666 less the umask).
  bool keep_mode = true;
  // The new content and the rename are flushed to the disk before the call
  // returns, so the file is complete even after a power cut.
  bool sync = true;
};

// Replaces the file at `path` with `bytes` in one step: the bytes go to a
// new temporary file in the same folder, which is then renamed over `path`.
// Whoever reads `path` sees either the old file or the whole new one, never
// half of it, and a failure leaves no temporary file behind. The error names
// the file (or, when no temporary file could be made, its folder) and the
// system's reason.
Outcome ReplaceFileContents(const std::string& path, const std::string& bytes, const ReplaceOptions& options = {});

// The folder part of a file's path: "." for a bare name, "/" for a file in
// the root folder.
std::string FolderOfFile(const std::string& path);

// The system's words for an errno value.
std::string ErrorText(int error);

}  // namespace korvela::core
