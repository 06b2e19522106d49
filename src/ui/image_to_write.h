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
inline constexpr const char* kBadSignatureRefusalText = "Signature does not match: this file will not be written.";
inline constexpr const char* kKeyNotValidRefusalText =
    "Signed by a revoked or expired key: this file will not be written.";
inline constexpr const char* kOtherReleaseRefusalText =
    "Signed by a key of another release: this file will not be written.";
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
// not match its vendor's checksum, or that is not known yet, or its
// signature failed (does not match, a revoked or expired key, a key of
// another release). Nothing when it may.
std::optional<std::string> WriteRefusal(const downloads::DownloadItem& item);

// A finished download as the window takes it, with its verdicts.
ImageToWrite ImageOfDownload(const downloads::DownloadItem& item);

// A file chosen from disk, as the window takes it. When it is a finished
// download of the list (the same device and inode, whatever its name now)
// it comes with that download's verdicts and is refused as the download
// would be; any other file was never checked.
struct ChosenImage {
  ImageToWrite image;
  std::optional<std::string> refusal;
};
ChosenImage ImageOfChosenFile(const std::filesystem::path& path, const downloads::DownloadList& list);

}  // namespace korvela::ui
