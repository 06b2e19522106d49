#pragma once

#include <webkit/webkit.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "downloads/downloads.h"

namespace korvela::browser::engine {

// Follows every download of a network session into the download list of the
// browser whose view started it (the program's list): it picks a safe
// target in the list's folder, lets the engine write inside the
// folder's private in-flight folder and moves the file into place only once
// it is complete, never over an existing file.
class WebKitDownloads {
 public:
  explicit WebKitDownloads(WebKitNetworkSession* session);
  ~WebKitDownloads();
  WebKitDownloads(const WebKitDownloads&) = delete;
  WebKitDownloads& operator=(const WebKitDownloads&) = delete;

  // The downloads of `view` go into `list`, until StopServing(view).
  void Serve(WebKitWebView* view, std::shared_ptr<downloads::DownloadList> list);
  void StopServing(WebKitWebView* view);

  // The next engine download of `uri` belongs to `item`, which is already in
  // the list (a download that waited for the user's permission), instead of
  // getting an item of its own.
  void Adopt(const std::string& uri, std::shared_ptr<downloads::DownloadItem> item);
  // The next engine download of `uri` is listed under `source`, the address
  // its navigation set out for before redirects led it to `uri`.
  void ExpectSource(const std::string& uri, const std::string& source);

 private:
  static void OnDownloadStarted(WebKitNetworkSession* session, WebKitDownload* download, gpointer self);
  // The address the download is listed under: the one expected for `uri`, or `uri`.
  std::string TakeSource(const std::string& uri);

  WebKitNetworkSession* session_;
  // The list of each view's browser, shared with every running download,
  // which may outlast this object.
  std::map<WebKitWebView*, std::shared_ptr<downloads::DownloadList>> lists_;
  std::multimap<std::string, std::shared_ptr<downloads::DownloadItem>> adoptions_;
  // Only the last few matter: one that the engine never started is dropped
  // in time.
  static constexpr std::size_t kSourcesRemembered = 32;
  std::deque<std::pair<std::string, std::string>> sources_;
  gulong handler_ = 0;
};

}  // namespace korvela::browser::engine
