#include "media/media_texts.h"

namespace korvela::media {

std::string EraseQuestion(const Drive& drive) {
  return "Erase " + DriveName(drive) + " (" + DriveSizeText(drive.size) + ")?";
}

}  // namespace korvela::media
