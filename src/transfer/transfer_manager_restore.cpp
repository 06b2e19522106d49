#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "downloads/download_naming.h"
#include "downloads/inflight_folder.h"
#include "transfer/part_file.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_texts.h"
#include "transfer/unfinished_parts.h"

// The rows of the unfinished downloads an earlier run of the program left
// in the download folder, paused, at what their state files vouch for.

namespace korvela::transfer {

using downloads::DownloadItem;

void TransferManager::RestoreUnfinished() {
  // A folder without unfinished downloads is not touched: looking must not
  // create the download folder or its private folder.
  std::error_code missing;
  if (!std::filesystem::is_directory(list_.Folder() / downloads::kInFlightFolderName, missing)) return;
  std::string error;
  std::shared_ptr<const downloads::InFlightFolder> folder = downloads::InFlightFolder::Open(list_.Folder(), error);
  if (!folder) return;
  for (auto& unfinished : ListUnfinished(*folder)) {
    if (Lists(folder->Identity(), unfinished.part_name)) continue;
    const auto& state = unfinished.state;
    // Listed, as when it started, under where its navigation set out for.
    auto item = list_.Add(state.start_address.empty() ? state.address : state.start_address);
    DownloadItem::Batch batch(*item);
    auto& job = AddJob(item);
    job.request.address = state.address;
    job.request.start_address = state.start_address;
    job.request.page_address = state.referer;
    job.request.suggested_name = state.suggested_name;
    job.in_flight = folder;
    job.folder_id = folder->Identity();
    job.download_folder = folder->DownloadFolder();
    item->SetSuggestedName(state.suggested_name);
    // A state from before the entry was kept knows of none: the download is
    // then judged by the pinned keys' hosts alone, never by whatever entry
    // happens to be chosen when it resumes.
    item->SetVendorEntry(state.vendor_entry);
    job.request.vendor_entry = state.vendor_entry;
    item->SetResponseUri(state.final_address.empty() ? state.address : state.final_address);
    SetPart(job, folder->Path() / unfinished.part_name);
    item->SetTotalBytes(state.total);
    item->RestartAt(unfinished.length);
    // The checksum check looks where it would have for the new download; a
    // state from before pages were kept gives an empty page, and the check
    // then looks beside the file.
    item->SetPage(KeptPage(state));
    job.page_kept = true;

    PartRecord part;
    part.folder = folder;
    part.base_name = downloads::SafeDownloadName(state.suggested_name);
    part.part_name = unfinished.part_name;
    part.identity = unfinished.identity;
    part.state = state;
    job.control->part = std::move(part);
    if (unfinished.in_use) {
      MarkInUse(job);
      continue;
    }
    // A paused part holds its data, not the space its last run reserved.
    GiveBackReservation(*folder, unfinished.part_name);
    SetHandlers(job);
    item->MarkPaused(kRestoredNote);
  }
}

}  // namespace korvela::transfer
