#include "browser/engine/webkit_downloads.h"

#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "browser/download_naming.h"
#include "browser/engine/webkit_page_snapshot.h"

namespace korvela::browser::engine {
namespace {

namespace fs = std::filesystem;

// The state of one running download; it lives until the engine reports the
// download finished (which it also does after a failure).
struct Tracker {
  std::shared_ptr<DownloadList> list;
  std::shared_ptr<DownloadItem> item;
  WebKitDownload* download;
  fs::path target;
  fs::path partial;
  bool failed = false;
  // The engine has no time-out of its own for a server that stops sending:
  // a timer ends such a download.
  DownloadItem::Clock::time_point last_data = DownloadItem::Clock::now();
  guint stall_timer = 0;
  bool stalled = false;
};

std::string StallReason(std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return "The server sent no data for " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

gboolean OnStallCheck(gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  if (DownloadItem::Clock::now() - tracker->last_data < tracker->list->StallTimeout()) return G_SOURCE_CONTINUE;
  tracker->stalled = true;
  tracker->stall_timer = 0;
  // The engine answers with "failed" (as cancelled) and then "finished".
  webkit_download_cancel(tracker->download);
  return G_SOURCE_REMOVE;
}

void StopStallTimer(Tracker& tracker) {
  if (tracker.stall_timer) g_source_remove(tracker.stall_timer);
  tracker.stall_timer = 0;
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove(path, ignored);
}

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  std::error_code error;
  fs::create_directories(tracker->list->Folder(), error);
  tracker->target = tracker->list->ReserveTarget(suggested_filename ? suggested_filename : "");
  tracker->partial = PartialDownloadPath(tracker->target);
  tracker->item->SetTarget(tracker->target);
  // What the checksum check needs: the name as the server gave it, the
  // address after redirects, and the file WebKit writes while the download
  // runs (the destination with its own suffix, renamed to the destination
  // when done).
  tracker->item->SetSuggestedName(suggested_filename ? suggested_filename : "");
  if (auto* response = webkit_download_get_response(download)) {
    if (const char* uri = webkit_uri_response_get_uri(response)) tracker->item->SetResponseUri(uri);
  }
  tracker->item->SetWritingPath(tracker->partial.string() + ".wkdownload");
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, tracker->partial.c_str());
  tracker->list->NotifyStateChanged(tracker->item);
  return TRUE;
}

void OnReceivedData(WebKitDownload* download, guint64 length, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  if (!tracker->item->TotalBytes()) {
    if (auto* response = webkit_download_get_response(download)) {
      if (const guint64 total = webkit_uri_response_get_content_length(response); total > 0) {
        tracker->item->SetTotalBytes(total);
      }
    }
  }
  tracker->last_data = DownloadItem::Clock::now();
  tracker->item->AddReceived(length, tracker->last_data);
  tracker->list->NotifyProgress(tracker->item);
}

void OnFailed(WebKitDownload*, GError* error, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  tracker->failed = true;
  StopStallTimer(*tracker);
  if (tracker->stalled) {
    tracker->item->Fail(StallReason(tracker->list->StallTimeout()));
  } else if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    tracker->item->MarkCancelled();
  } else {
    tracker->item->Fail(error && error->message ? error->message : "The download failed.");
  }
  // Nothing that looks like a finished file may stay behind.
  RemoveQuietly(tracker->partial);
  tracker->list->ReleaseTarget(tracker->target);
  tracker->list->NotifyStateChanged(tracker->item);
}

void OnFinished(WebKitDownload* download, gpointer data) {
  std::unique_ptr<Tracker> tracker(static_cast<Tracker*>(data));
  g_signal_handlers_disconnect_by_data(download, tracker.get());
  StopStallTimer(*tracker);
  tracker->item->SetCancelHandler({});
  if (!tracker->failed) {
    // The target was free when it was chosen; should a file have appeared
    // there since, the download takes the next free name instead.
    tracker->list->ReleaseTarget(tracker->target);
    fs::path final_path = tracker->target;
    std::error_code error;
    if (fs::exists(final_path, error)) {
      final_path = UniqueDownloadPath(final_path.parent_path(), final_path.filename().string(), {});
    }
    fs::rename(tracker->partial, final_path, error);
    if (error) {
      tracker->item->Fail("The finished file could not be moved into place: " + error.message());
      RemoveQuietly(tracker->partial);
    } else {
      tracker->item->Complete(final_path);
    }
    tracker->list->NotifyStateChanged(tracker->item);
  }
  g_object_unref(download);
}

}  // namespace

WebKitDownloads::WebKitDownloads(WebKitNetworkSession* session, std::shared_ptr<DownloadList> list)
    : session_(session), list_(std::move(list)) {
  handler_ = g_signal_connect(session_, "download-started", G_CALLBACK(OnDownloadStarted), this);
}

WebKitDownloads::~WebKitDownloads() {
  if (handler_) g_signal_handler_disconnect(session_, handler_);
}

void WebKitDownloads::OnDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
  auto& downloads = *static_cast<WebKitDownloads*>(self);
  const char* uri = "";
  if (auto* request = webkit_download_get_request(download)) uri = webkit_uri_request_get_uri(request);
  auto* tracker = new Tracker;
  tracker->list = downloads.list_;
  tracker->item = downloads.list_->Add(uri);
  tracker->download = WEBKIT_DOWNLOAD(g_object_ref(download));
  tracker->item->SetCancelHandler([download] { webkit_download_cancel(download); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), tracker);
  g_signal_connect(download, "received-data", G_CALLBACK(OnReceivedData), tracker);
  g_signal_connect(download, "failed", G_CALLBACK(OnFailed), tracker);
  g_signal_connect(download, "finished", G_CALLBACK(OnFinished), tracker);
  tracker->stall_timer = g_timeout_add_seconds(1, OnStallCheck, tracker);
  // The page the download started from, read now, before it may change.
  SnapshotPage(webkit_download_get_web_view(download), [list = tracker->list, item = tracker->item](PageSnapshot page) {
    item->SetPage(std::move(page));
    list->NotifyStateChanged(item);
  });
}

}  // namespace korvela::browser::engine
