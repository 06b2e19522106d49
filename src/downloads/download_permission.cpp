#include "downloads/download_permission.h"

#include <algorithm>

namespace korvela::downloads {

void DownloadPermission::UserAsked(const std::string& address) {
  if (address.empty()) return;
  asked_.push_back(address);
  if (asked_.size() > kRemembered) asked_.pop_front();
}

bool DownloadPermission::TakeAsked(const std::string& address) {
  const auto found = std::find(asked_.begin(), asked_.end(), address);
  if (found == asked_.end()) return false;
  asked_.erase(found);
  return true;
}

bool DownloadPermission::MayStart(const std::string& address) {
  if (TakeAsked(address)) return true;
  if (page_started_download_) return false;
  page_started_download_ = true;
  return true;
}

}  // namespace korvela::downloads
