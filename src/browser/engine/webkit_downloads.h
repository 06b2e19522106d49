#pragma once

#include <webkit/webkit.h>

#include <memory>

#include "browser/downloads.h"

namespace korvela::browser::engine {

// Follows every download of a network session into a DownloadList: it picks
// a safe target in the list's folder, lets the engine write to a temporary
// name beside it and renames the file only once it is complete.
class WebKitDownloads {
 public:
  WebKitDownloads(WebKitNetworkSession* session, std::shared_ptr<DownloadList> list);
  ~WebKitDownloads();
  WebKitDownloads(const WebKitDownloads&) = delete;
  WebKitDownloads& operator=(const WebKitDownloads&) = delete;

 private:
  static void OnDownloadStarted(WebKitNetworkSession* session, WebKitDownload* download, gpointer self);

  WebKitNetworkSession* session_;
  // Shared with every running download, which may outlast this object.
  std::shared_ptr<DownloadList> list_;
  gulong handler_ = 0;
};

}  // namespace korvela::browser::engine
