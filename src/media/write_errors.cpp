#include "media/write_errors.h"

#include <cerrno>

#include "media/media_texts.h"

namespace korvela::media {

WriteFailure ClassifyWriteError(int error_number, bool first_write) {
  switch (error_number) {
    case EROFS:
      return WriteFailure::WriteProtected;
    case EPERM:
    case EACCES:
      return first_write ? WriteFailure::WriteProtected : WriteFailure::Io;
    case ENOSPC:
    case EFBIG:
      return WriteFailure::NoSpace;
    default:
      return WriteFailure::Io;
  }
}

bool SuggestsRemoval(int error_number) {
  return error_number == EIO || error_number == ENODEV || error_number == ENXIO || error_number == ENOMEDIUM ||
         error_number == ESHUTDOWN;
}

std::string FailureText(WriteFailure failure, const std::string& detail) {
  switch (failure) {
    case WriteFailure::None:
      return kWrittenText;
    case WriteFailure::WindowsImage:
      return kWindowsImageText;
    case WriteFailure::NotAuthorized:
      return kNotAuthorizedText;
    case WriteFailure::NoAgent:
      return kNoAgentText;
    case WriteFailure::WriteProtected:
      return kWriteProtectedText;
    case WriteFailure::NoSpace:
      return kNoSpaceText;
    case WriteFailure::Removed:
      return kRemovedText;
    case WriteFailure::Mismatch:
      return kMismatchText;
    case WriteFailure::ImageChanged:
      return kImageChangedText;
    case WriteFailure::DriveChanged:
      return detail.empty() ? kDriveChangedText : detail;
    case WriteFailure::ImageDamaged:
      return detail.empty() ? "The compressed image is damaged or incomplete." : detail;
    case WriteFailure::ImageUnusable:
    case WriteFailure::TooSmall:
    case WriteFailure::UnmountFailed:
    case WriteFailure::Io:
    case WriteFailure::Other:
      return detail;
  }
  return detail;
}

}  // namespace korvela::media
