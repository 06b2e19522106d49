#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "downloads/downloads.h"

namespace korvela::ui {

inline constexpr const char* kMismatchRefusalText =
    "This file does not match its vendor's checksum: it will not be written.";
inline constexpr const char* kPendingRefusalText =
    "The file is still being checked against its vendor's checksum: write it once the check has ended.";
inline constexpr const char* kNotCheckedText = "Not checked against a vendor's checksum";

// The image the window "Write to USB drive" is opened for, and what is known
// of it: the verdicts of a finished download, or that a file chosen from
// disk was never checked.
struct ImageToWrite {
  std::filesystem::path path;
  std::string verdict = kNotCheckedText;
  // The file's SHA-256 when it matched its vendor's checksum: the write
  // compares what it reads with it. Empty for a file never verified.
  std::string verified_sha256 = {};
};

// Why a finished download may not be written, in the user's words: it does
// not match its vendor's checksum, or that is not known yet. Nothing when it
// may.
std::optional<std::string> WriteRefusal(const downloads::DownloadItem& item);

// A finished download as the window takes it, with its verdicts.
ImageToWrite ImageOfDownload(const downloads::DownloadItem& item);

}  // namespace korvela::ui
