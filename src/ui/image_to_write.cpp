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
  return image;
}

}  // namespace korvela::ui
