#include "app/item_engine_download.h"

#include <utility>

namespace korvela::app {

ItemEngineDownload::ItemEngineDownload(std::shared_ptr<downloads::DownloadList> list,
                                       std::shared_ptr<downloads::DownloadItem> item)
    : list_(std::move(list)), item_(std::move(item)) {}

std::filesystem::path ItemEngineDownload::ReserveTarget(const std::string& suggested_name) {
  return list_->ReserveTarget(suggested_name);
}

void ItemEngineDownload::Started(std::function<void()> cancel) {
  downloads::DownloadItem::Batch batch(*item_);
  item_->SetCancelHandler(std::move(cancel));
  item_->MarkRunning();
}

void ItemEngineDownload::Destination(const std::filesystem::path& target, const std::string& suggested_name,
                                     const std::string& response_uri, const std::filesystem::path& writing_path) {
  // The checksum lookup starts on the first change that has the names: they
  // are all set before anyone hears of them.
  downloads::DownloadItem::Batch batch(*item_);
  item_->SetTarget(target);
  item_->SetSuggestedName(suggested_name);
  if (!response_uri.empty()) item_->SetResponseUri(response_uri);
  item_->SetWritingPath(writing_path);
}

std::uint64_t ItemEngineDownload::Received(std::uint64_t bytes, std::optional<std::uint64_t> announced) {
  downloads::DownloadItem::Batch batch(*item_);
  if (announced && !item_->TotalBytes()) item_->SetTotalBytes(announced);
  item_->AddReceived(bytes, downloads::DownloadItem::Clock::now());
  return item_->ReceivedBytes();
}

std::shared_ptr<browser::EngineDownload> ListedEngineDownloads::Listed(const std::string& source) {
  return std::make_shared<ItemEngineDownload>(list_, list_->Add(source));
}

}  // namespace korvela::app
