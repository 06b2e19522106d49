#include "ui/image_to_write.h"

#include "ui/checksum_panel.h"

namespace korvela::ui {

std::optional<std::string> WriteRefusal(const browser::DownloadItem& item) {
  switch (item.Checksum().verdict) {
    case verify::ChecksumVerdict::Mismatch:
      return kMismatchRefusalText;
    case verify::ChecksumVerdict::Pending:
      // Written now, a file that turns out not to match would already be
      // on the drive.
      return kPendingRefusalText;
    case verify::ChecksumVerdict::Verified:
    case verify::ChecksumVerdict::NotFound:
    case verify::ChecksumVerdict::Unavailable:
      break;
  }
  return std::nullopt;
}

ImageToWrite ImageOfDownload(const browser::DownloadItem& item) {
  ImageToWrite image;
  image.path = item.TargetPath();
  image.verdict = ChecksumVerdictText(item);
  if (const std::string signature = SignatureVerdictText(item); !signature.empty()) image.verdict += ". " + signature;
  return image;
}

}  // namespace korvela::ui
