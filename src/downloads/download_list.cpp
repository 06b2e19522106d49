#include "downloads/download_list.h"

#include "downloads/download_naming.h"

namespace korvela::downloads {

DownloadList::~DownloadList() {
  for (const auto& item : items_) item->list_ = nullptr;
}

void DownloadList::SetFolder(std::filesystem::path folder) {
  if (folder == folder_) return;
  folder_ = std::move(folder);
  folder_changed_.emit();
}

std::shared_ptr<DownloadItem> DownloadList::Add(std::string source_uri) {
  auto item = std::make_shared<DownloadItem>(next_id_++, std::move(source_uri));
  item->list_ = this;
  items_.push_back(item);
  added_.emit(item);
  return item;
}

std::filesystem::path DownloadList::ReserveTarget(const std::string& suggested_name) {
  auto target = UniqueDownloadPath(folder_, SafeDownloadName(suggested_name), reserved_);
  reserved_.insert(target);
  return target;
}

void DownloadList::ReleaseTarget(const std::filesystem::path& target) { reserved_.erase(target); }

void DownloadList::ItemProgressed(DownloadItem& item) {
  const auto shared = item.shared_from_this();
  received_.emit(shared);
  // Each download has its own interval, so one fast download cannot keep
  // another one's row from being refreshed.
  const auto now = DownloadItem::Clock::now();
  auto [last, first] = last_progress_.try_emplace(item.Id(), now);
  if (!first && now - last->second < kProgressInterval) return;
  last->second = now;
  changed_.emit(shared);
}

void DownloadList::ItemChanged(DownloadItem& item, bool progressed) {
  const auto shared = item.shared_from_this();
  if (progressed) received_.emit(shared);
  changed_.emit(shared);
}

}  // namespace korvela::downloads
