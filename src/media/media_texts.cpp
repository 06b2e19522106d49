#include "media/media_texts.h"

#include "media/write_job.h"

namespace korvela::media {

std::string EraseQuestion(const Drive& drive) {
  return "Erase " + DriveName(drive) + " (" + DriveSizeText(drive.size) + ")?";
}

std::string EraseQuestion(const std::vector<Drive>& drives) {
  if (drives.size() == 1) return EraseQuestion(drives[0]);
  std::string text = "Erase ";
  for (std::size_t index = 0; index < drives.size(); ++index) {
    if (index > 0) text += index + 1 == drives.size() ? " and " : ", ";
    text += DriveName(drives[index]) + " (" + DriveSizeText(drives[index].size) + ")";
  }
  return text + "?";
}

std::string StepName(WritePhase phase) {
  switch (phase) {
    case WritePhase::Checking:
      return "Check the image";
    case WritePhase::Unmounting:
      return "Unmount the drive";
    case WritePhase::Opening:
      return "Get permission to write";
    case WritePhase::Writing:
      return "Write";
    case WritePhase::Finishing:
      return "Finish writing";
    case WritePhase::Verifying:
      return "Verify";
    case WritePhase::Closing:
      return "Close the drive";
    case WritePhase::Ejecting:
      return "Eject";
    case WritePhase::Formatting:
      return "Erase the drive";
    case WritePhase::Partitioning:
      return "Make the FAT32 partition";
    case WritePhase::Mounting:
      return "Mount the partition";
    case WritePhase::CopyingFiles:
      return "Copy the files";
    case WritePhase::SplittingWim:
      return "Split install.wim";
    case WritePhase::ReadingBack:
      return "Read back";
  }
  return {};
}

std::string PhaseText(WritePhase phase) {
  switch (phase) {
    case WritePhase::Checking:
      return "Checking the image...";
    case WritePhase::Unmounting:
      return "Unmounting the drive...";
    case WritePhase::Opening:
      return "Waiting for permission to write to the drive...";
    case WritePhase::Writing:
      return "Writing...";
    case WritePhase::Finishing:
      return "Finishing...";
    case WritePhase::Verifying:
      return "Verifying...";
    case WritePhase::Closing:
      return "Closing the drive...";
    case WritePhase::Ejecting:
      return "Ejecting the drive...";
    case WritePhase::Formatting:
      return "Erasing the drive...";
    case WritePhase::Partitioning:
      return "Making the FAT32 partition...";
    case WritePhase::Mounting:
      return "Mounting the partition...";
    case WritePhase::CopyingFiles:
      return "Copying the files...";
    case WritePhase::SplittingWim:
      return "Splitting install.wim...";
    case WritePhase::ReadingBack:
      return "Reading the files back...";
  }
  return {};
}

}  // namespace korvela::media
