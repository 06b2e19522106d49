#include "media/drive_filter.h"

namespace korvela::media {

bool IsWritableTarget(const DriveFacts& facts) {
  const bool pluggable =
      facts.removable || facts.media_removable || facts.connection_bus == "usb" || facts.connection_bus == "sdio";
  return pluggable && facts.media_available && !facts.optical && facts.size > 0 && facts.has_whole_disk_block &&
         !facts.hint_system && !facts.hint_ignore;
}

}  // namespace korvela::media
