#include "ui/image_to_write.h"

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

}  // namespace korvela::ui
