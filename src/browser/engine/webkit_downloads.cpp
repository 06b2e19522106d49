#include "browser/engine/webkit_downloads.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "downloads/download_naming.h"
#include "toolkit/glib_ptr.h"
#include "browser/engine/webkit_page_snapshot.h"
#include "downloads/download_texts.h"
#include "downloads/inflight_folder.h"
#include "core/web_address.h"

namespace korvela::browser::engine {
namespace {

namespace fs = std::filesystem;

// The suffix the engine gives the file it writes to until the download is
// complete; it then renames that file to the destination it was given.
constexpr const char* kEngineSuffix = ".wkdownload";

// The state of one running download; it lives until the engine reports the
// download finished (which it also does after a failure).
struct Tracker {
  // The program's side of the download.
  std::shared_ptr<EngineDownload> report;
  toolkit::GObjectRef<WebKitDownload> download;
  fs::path target;
  std::unique_ptr<downloads::InFlightFolder> folder;
  std::string partial_name;  // NAME.part inside the in-flight folder
  // The file the engine created for this download, once seen: only that
  // file is removed on failure and moved into place on success.
  std::optional<downloads::FileIdentity> written;
  bool failed = false;
  std::string failure;  // a reason of ours that overrides the engine's
  // The engine has no time-out of its own for a server that stops sending:
  // a timer ends such a download.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  guint stall_timer = 0;
};

// The engine's own download path is also used for what a page builds
// itself (blob: and data: addresses hold only the page's own data); a
// local file or any other scheme is never saved.
bool MaySave(const std::string& uri) {
  const auto scheme = core::AddressScheme(uri);
  return core::IsWebAddress(uri) || scheme == "blob" || scheme == "data";
}

std::string StallReason(std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return "The server sent no data for " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

// Ends the download with a reason of ours; the engine answers with "failed"
// (as cancelled) and then "finished".
void Stop(Tracker& tracker, std::string reason) {
  if (tracker.failure.empty()) tracker.failure = std::move(reason);
  webkit_download_cancel(tracker.download.get());
}

gboolean OnStallCheck(gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  if (std::chrono::steady_clock::now() - tracker->last_data < tracker->report->StallTimeout()) return G_SOURCE_CONTINUE;
  tracker->stall_timer = 0;
  Stop(*tracker, StallReason(tracker->report->StallTimeout()));
  return G_SOURCE_REMOVE;
}

void StopStallTimer(Tracker& tracker) {
  if (tracker.stall_timer) g_source_remove(tracker.stall_timer);
  tracker.stall_timer = 0;
}

// Removes what this download wrote, under either of its names, and nothing
// that someone else put there.
void RemoveWritten(Tracker& tracker) {
  if (!tracker.folder || !tracker.written) return;
  tracker.folder->RemoveIfSame(tracker.partial_name + kEngineSuffix, *tracker.written);
  tracker.folder->RemoveIfSame(tracker.partial_name, *tracker.written);
}

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  std::string error;
  tracker->folder = downloads::InFlightFolder::Open(tracker->report->Folder(), error);
  if (!tracker->folder) {
    Stop(*tracker, error);
    return TRUE;
  }
  tracker->target = tracker->report->ReserveTarget(suggested_filename ? suggested_filename : "");
  tracker->partial_name = downloads::PartialDownloadName(tracker->target.filename().string());
  // What the checksum check needs: the name as the server gave it, the
  // address after redirects, and the file the engine writes while the
  // download runs.
  std::string response_address;
  if (auto* response = webkit_download_get_response(download)) {
    if (const char* uri = webkit_uri_response_get_uri(response)) response_address = uri;
  }
  const fs::path partial = tracker->folder->Path() / tracker->partial_name;
  tracker->report->Destination(tracker->target, suggested_filename ? suggested_filename : "", response_address,
                               partial.string() + kEngineSuffix);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, partial.c_str());
  return TRUE;
}

void OnReceivedData(WebKitDownload* download, guint64 length, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  if (!tracker->failure.empty()) return;
  std::optional<std::uint64_t> announced;
  if (!tracker->report->SizeKnown()) {
    if (auto* response = webkit_download_get_response(download)) {
      if (const guint64 total = webkit_uri_response_get_content_length(response); total > 0) announced = total;
    }
  }
  if (!tracker->written && tracker->folder) {
    tracker->written = tracker->folder->Identify(tracker->partial_name + kEngineSuffix);
  }
  tracker->last_data = std::chrono::steady_clock::now();
  const std::uint64_t received = tracker->report->Received(length, announced);
  const auto limit = tracker->report->UnannouncedLimit();
  if (!tracker->report->SizeKnown() && received > limit) Stop(*tracker, downloads::UnannouncedLimitReason(limit));
}

void OnFailed(WebKitDownload*, GError* error, gpointer data) {
  auto* tracker = static_cast<Tracker*>(data);
  tracker->failed = true;
  StopStallTimer(*tracker);
  if (!tracker->failure.empty()) {
    tracker->report->Failed(tracker->failure);
  } else if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    tracker->report->Cancelled();
  } else {
    tracker->report->Failed(error && error->message ? error->message : "The download failed.");
  }
  // Nothing that looks like a finished file may stay behind.
  RemoveWritten(*tracker);
  if (!tracker->target.empty()) tracker->report->ReleaseTarget(tracker->target);
}

void OnFinished(WebKitDownload* download, gpointer data) {
  std::unique_ptr<Tracker> tracker(static_cast<Tracker*>(data));
  g_signal_handlers_disconnect_by_data(download, tracker.get());
  StopStallTimer(*tracker);
  tracker->report->SetCancel({});
  if (!tracker->failed) {
    tracker->report->ReleaseTarget(tracker->target);
    std::string error;
    std::optional<fs::path> final_path;
    // An empty download never reached received-data.
    if (!tracker->folder) {
      error = "The download ended before it had a place to go.";
    } else if (!tracker->written) {
      tracker->written = tracker->folder->Identify(tracker->partial_name);
    }
    if (!error.empty()) {
    } else if (!tracker->written || !(tracker->folder->Identify(tracker->partial_name) == tracker->written)) {
      error = "The finished file is not the one the download wrote.";
    } else {
      // The target was free when it was chosen; should a file have appeared
      // there since, the download takes the next free name instead.
      final_path = tracker->folder->MoveIntoPlace(tracker->partial_name, tracker->target.filename().string(), error);
    }
    if (final_path) {
      tracker->report->Completed(*final_path);
    } else {
      tracker->report->Failed(error);
      RemoveWritten(*tracker);
    }
  }
  // The tracker's reference to the download goes with it.
}

}  // namespace

WebKitDownloads::WebKitDownloads(WebKitNetworkSession* session) : session_(session) {
  handler_ = g_signal_connect(session_, "download-started", G_CALLBACK(OnDownloadStarted), this);
}

WebKitDownloads::~WebKitDownloads() {
  if (handler_) g_signal_handler_disconnect(session_, handler_);
}

void WebKitDownloads::Serve(WebKitWebView* view, std::shared_ptr<EngineDownloads> host, StartGate gate) {
  hosts_[view] = Host{std::move(host), std::move(gate)};
}

void WebKitDownloads::StopServing(WebKitWebView* view) { hosts_.erase(view); }

void WebKitDownloads::Adopt(const std::string& uri, std::shared_ptr<EngineDownload> report) {
  adoptions_.emplace(uri, std::move(report));
}

void WebKitDownloads::ExpectSource(const std::string& uri, const std::string& source) {
  sources_.emplace_back(uri, source);
  if (sources_.size() > kSourcesRemembered) sources_.pop_front();
}

std::optional<std::string> WebKitDownloads::TakeSource(const std::string& uri) {
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (it->first != uri) continue;
    std::string source = std::move(it->second);
    sources_.erase(it);
    return source;
  }
  return std::nullopt;
}

void WebKitDownloads::OnDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
  auto& downloads = *static_cast<WebKitDownloads*>(self);
  const char* request_uri = nullptr;
  if (auto* request = webkit_download_get_request(download)) request_uri = webkit_uri_request_get_uri(request);
  const std::string uri = request_uri ? request_uri : "";
  const auto host = downloads.hosts_.find(webkit_download_get_web_view(download));
  if (!MaySave(uri) || host == downloads.hosts_.end()) {
    webkit_download_cancel(download);
    return;
  }
  std::shared_ptr<EngineDownload> report;
  if (auto adopted = downloads.adoptions_.find(uri); adopted != downloads.adoptions_.end()) {
    report = adopted->second;
    downloads.adoptions_.erase(adopted);
  } else if (auto source = downloads.TakeSource(uri)) {
    report = host->second.listing->Listed(*source);
  } else if (host->second.gate && host->second.gate(uri)) {
    report = host->second.listing->Listed(uri);
  } else {
    // The page started it without the program's say: it waits for the user
    // (the gate listed it so) and is fetched again if they allow it.
    webkit_download_cancel(download);
    return;
  }
  auto* tracker = new Tracker;
  tracker->report = std::move(report);
  tracker->download = toolkit::GObjectRef<WebKitDownload>::Share(download);
  tracker->report->Started([download] { webkit_download_cancel(download); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), tracker);
  g_signal_connect(download, "received-data", G_CALLBACK(OnReceivedData), tracker);
  g_signal_connect(download, "failed", G_CALLBACK(OnFailed), tracker);
  g_signal_connect(download, "finished", G_CALLBACK(OnFinished), tracker);
  tracker->stall_timer = g_timeout_add_seconds(1, OnStallCheck, tracker);
  // The page the download started from, read now, before it may change.
  SnapshotPage(webkit_download_get_web_view(download),
               [report = tracker->report](downloads::PageSnapshot page) { report->PageRead(std::move(page)); });
}

}  // namespace korvela::browser::engine
