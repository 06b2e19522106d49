#include "downloads/download_permission.h"

#include <algorithm>

namespace korvela::downloads {

void DownloadPermission::UserAsked(const std::string& address) {
  if (address.empty()) return;
  asked_.push_back(address);
  if (asked_.size() > kRemembered) asked_.pop_front();
}

bool DownloadPermission::MayStart(const std::string& address) {
  if (const auto found = std::find(asked_.begin(), asked_.end(), address); found != asked_.end()) {
    asked_.erase(found);
    return true;
  }
  if (page_started_download_) return false;
  page_started_download_ = true;
  return true;
}

}  // namespace korvela::downloads
