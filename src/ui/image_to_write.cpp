#include "ui/image_to_write.h"

#include <sys/stat.h>

#include "ui/checksum_panel.h"

namespace korvela::ui {

std::optional<std::string> WriteRefusal(const downloads::DownloadItem& item) {
  switch (item.Checksum().verdict) {
    case downloads::ChecksumVerdict::Mismatch:
      return kMismatchRefusalText;
    case downloads::ChecksumVerdict::Pending:
      // Written now, a file that turns out not to match would already be
      // on the drive.
      return kPendingRefusalText;
    case downloads::ChecksumVerdict::Verified:
    case downloads::ChecksumVerdict::NotFound:
    case downloads::ChecksumVerdict::Unavailable:
      break;
  }
  // A signature that failed says the file may not be the vendor's, whatever
  // the checksum beside it says.
  switch (item.Checksum().signature.verdict) {
    case downloads::SignatureVerdict::Bad:
      return kBadSignatureRefusalText;
    case downloads::SignatureVerdict::KeyNotValid:
      return kKeyNotValidRefusalText;
    case downloads::SignatureVerdict::OtherRelease:
      return kOtherReleaseRefusalText;
    case downloads::SignatureVerdict::NotLookedFor:
    case downloads::SignatureVerdict::None:
    case downloads::SignatureVerdict::Signed:
    case downloads::SignatureVerdict::UnknownKey:
    case downloads::SignatureVerdict::NoVendorKey:
    case downloads::SignatureVerdict::OtherVendor:
      break;
  }
  return std::nullopt;
}

ImageToWrite ImageOfDownload(const downloads::DownloadItem& item) {
  ImageToWrite image;
  image.path = item.TargetPath();
  image.verdict = ChecksumVerdictText(item);
  if (const std::string signature = SignatureVerdictText(item); !signature.empty()) image.verdict += ". " + signature;
  if (item.Checksum().verdict == downloads::ChecksumVerdict::Verified) image.verified_sha256 = item.Sha256();
  return image;
}

ChosenImage ImageOfChosenFile(const std::filesystem::path& path, const downloads::DownloadList& list) {
  ChosenImage chosen;
  chosen.image.path = path;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return chosen;
  for (const auto& item : list.Items()) {
    if (item->State() != downloads::DownloadState::Completed) continue;
    // As it was put in place, or as its own name gives it now.
    const downloads::DownloadItem::FileIdentity chosen_identity{file.st_dev, file.st_ino};
    struct stat download {};
    const bool same = item->Identity() == chosen_identity ||
                      (!item->TargetPath().empty() && ::stat(item->TargetPath().c_str(), &download) == 0 &&
                       download.st_dev == file.st_dev && download.st_ino == file.st_ino);
    if (!same) continue;
    chosen.refusal = WriteRefusal(*item);
    chosen.image = ImageOfDownload(*item);
    // The name the user chose it by, which may be a link or a new name.
    chosen.image.path = path;
    return chosen;
  }
  return chosen;
}

}  // namespace korvela::ui
