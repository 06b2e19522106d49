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
inline constexpr const char* kBadSignatureRefusalText = "This file's signature does not match: it will not be written.";
inline constexpr const char* kKeyNotValidRefusalText =
    "This file is signed by a revoked or expired key: it will not be written.";
inline constexpr const char* kOtherReleaseRefusalText =
    "This file is signed by a key of another release: it will not be written.";
inline constexpr const char* kNotCheckedText = "Not checked against a vendor's checksum";

// The image the window "Write to USB drive" is opened for, and what is known
// of it: the verdicts of a finished download, or that a file chosen from
// disk was never checked.
struct ImageToWrite {
  std::filesystem::path path;
  std::string verdict = kNotCheckedText;
};

// Why a finished download may not be written, in the user's words: it does
// not match its vendor's checksum, or that is not known yet, or its
// signature failed (does not match, a revoked or expired key, a key of
// another release). Nothing when it may.
std::optional<std::string> WriteRefusal(const downloads::DownloadItem& item);

// A finished download as the window takes it, with its verdicts.
ImageToWrite ImageOfDownload(const downloads::DownloadItem& item);

}  // namespace korvela::ui
