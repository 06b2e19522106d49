#pragma once

#include <memory>
#include <string>

#include "browser/engine_download.h"
#include "downloads/download_list.h"

namespace korvela::app {

// A download the engine fetches, reported into its row of the program's
// list. The list is held, so a download that outlasts the service still has
// somewhere to report to.
class ItemEngineDownload final : public browser::EngineDownload {
 public:
  ItemEngineDownload(std::shared_ptr<downloads::DownloadList> list, std::shared_ptr<downloads::DownloadItem> item);

  const std::shared_ptr<downloads::DownloadItem>& Item() const { return item_; }

  std::filesystem::path Folder() const override { return list_->Folder(); }
  std::filesystem::path ReserveTarget(const std::string& suggested_name) override;
  void ReleaseTarget(const std::filesystem::path& target) override { list_->ReleaseTarget(target); }
  std::chrono::milliseconds StallTimeout() const override { return list_->StallTimeout(); }
  std::uint64_t UnannouncedLimit() const override { return list_->UnannouncedLimit(); }

  void Started(std::function<void()> cancel) override;
  void SetCancel(std::function<void()> cancel) override { item_->SetCancelHandler(std::move(cancel)); }
  void Destination(const std::filesystem::path& target, const std::string& suggested_name,
                   const std::string& response_uri, const std::filesystem::path& writing_path) override;
  void PageRead(downloads::PageSnapshot page) override { item_->SetPage(std::move(page)); }
  bool SizeKnown() const override { return item_->TotalBytes().has_value(); }
  std::uint64_t Received(std::uint64_t bytes, std::optional<std::uint64_t> announced) override;
  void Completed(const std::filesystem::path& file) override { item_->Complete(file); }
  void Failed(const std::string& reason) override { item_->Fail(reason); }
  void Cancelled() override { item_->MarkCancelled(); }

 private:
  std::shared_ptr<downloads::DownloadList> list_;
  std::shared_ptr<downloads::DownloadItem> item_;
};

// The rows of what the engine starts by itself, in the program's list.
class ListedEngineDownloads final : public browser::EngineDownloads {
 public:
  explicit ListedEngineDownloads(std::shared_ptr<downloads::DownloadList> list) : list_(std::move(list)) {}
  std::shared_ptr<browser::EngineDownload> Listed(const std::string& source) override;

 private:
  std::shared_ptr<downloads::DownloadList> list_;
};

}  // namespace korvela::app
