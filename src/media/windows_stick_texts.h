#pragma once

// What the Windows installer stick says to the user, in one place.

namespace korvela::media {

inline constexpr const char* kMakeWindowsStickText = "Make a Windows installer stick";
inline constexpr const char* kWindowsStickBody =
    "The drive is erased and gets one FAT32 partition. It starts computers with UEFI (every PC sold since "
    "2012); older BIOS-only computers are not supported.";
inline constexpr const char* kWindowsStickSecureBootText =
    "Secure Boot can stay on: the disc's own signed boot files start the computer.";
inline constexpr const char* kStickIncompleteText = "The drive is now incomplete: make the stick again or format it.";
inline constexpr const char* kWindowsStickDoneText = "The Windows installer stick is ready. You can remove the drive.";
inline constexpr const char* kDamagedUdfText = "The disc image is damaged: its UDF file tree cannot be read.";
inline constexpr const char* kEsdCannotSplitText =
    "This disc holds sources/install.esd of 4 GiB or more, which cannot be split for FAT32.";
inline constexpr const char* kSolidWimCannotSplitText =
    "This disc's sources/install.wim is a solid WIM of 4 GiB or more, which cannot be split for FAT32.";
inline constexpr const char* kWimUnreadableText = "The disc's sources/install.wim is damaged and cannot be split.";
inline constexpr const char* kNoRoomForWimCopyText =
    "There is not enough free space in the download folder to split sources/install.wim.";
inline constexpr const char* kCopyCancelledText = "Cancelled.";

}  // namespace korvela::media
