#pragma once

#include <string>
#include <vector>

#include "media/drive.h"

namespace korvela::media {

// The words of the write that the window and the job share.
inline constexpr const char* kNoDriveText = "Insert a USB drive";
inline constexpr const char* kEraseBody = "Everything on the drive will be lost.";
inline constexpr const char* kEraseCancel = "Cancel";
inline constexpr const char* kEraseConfirm = "Erase and write";
inline constexpr const char* kWrittenText = "Written and verified. You can remove the drive.";
inline constexpr const char* kWrittenNotEjectedText =
    "Written and verified. The drive was not ejected: eject it before you remove it.";
inline constexpr const char* kWindowsImageText =
    "This is a Windows installation image: it cannot be copied to a USB drive byte for byte.";
inline constexpr const char* kNotAuthorizedText = "Permission to write to the drive was not given.";
inline constexpr const char* kNoAgentText =
    "Permission to write to the drive could not be asked for: no authentication agent is running to ask for "
    "your password.";
inline constexpr const char* kWriteProtectedText = "The drive is write-protected.";
inline constexpr const char* kNoSpaceText = "The drive is full or smaller than it claims.";
inline constexpr const char* kRemovedText = "The drive was removed before the image was written.";
inline constexpr const char* kMismatchText =
    "The drive does not read back what was written: it may be faulty or counterfeit.";
inline constexpr const char* kImageChangedText =
    "The file changed after it was checked: it no longer matches the vendor's checksum.";
inline constexpr const char* kDriveChangedText =
    "The medium in the drive changed after it was chosen: the write was stopped. Choose the drive again.";
inline constexpr const char* kNotChosenDeviceText =
    "The device that was opened is not the drive that was chosen: nothing was written to it.";
inline constexpr const char* kCancelledBeforeText = "Cancelled. The drive was not changed.";
inline constexpr const char* kCancelledIncompleteText = "The write was cancelled: the drive is now incomplete.";
inline constexpr const char* kCancelledVerifyText = "The check was cancelled: the image was written but not verified.";

// "Erase SanDisk Ultra (32.0 GB)?"
std::string EraseQuestion(const Drive& drive);
// The one question for several drives, naming every one: "Erase SanDisk
// Ultra (32.0 GB) and Kingston DataTraveler (16.0 GB)?".
std::string EraseQuestion(const std::vector<Drive>& drives);

}  // namespace korvela::media
