#pragma once

#include <webkit/webkit.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "browser/engine_download.h"

namespace korvela::browser::engine {

// Follows every download of a network session and reports it to the
// program (browser::EngineDownload): it picks a safe target in the download
// folder, lets the engine write inside the
// folder's private in-flight folder and moves the file into place only once
// it is complete, never over an existing file.
class WebKitDownloads {
 public:
  explicit WebKitDownloads(WebKitNetworkSession* session);
  ~WebKitDownloads();
  WebKitDownloads(const WebKitDownloads&) = delete;
  WebKitDownloads& operator=(const WebKitDownloads&) = delete;

  // Whether a download that a view's page started in the engine by itself
  // (an `<a download>` link, a blob: or data: address), which the program
  // neither handed over nor let start, may go on now; when not, it is
  // stopped before its first byte.
  using StartGate = std::function<bool(const std::string& uri)>;

  // The downloads that `view` starts by itself are listed by `host`, and
  // those of its page's own asked `gate` first, until StopServing(view).
  void Serve(WebKitWebView* view, std::shared_ptr<EngineDownloads> host, StartGate gate);
  void StopServing(WebKitWebView* view);

  // The next engine download of `uri` reports to `report`, a row the program
  // already lists (one handed back to the engine), instead of a new one.
  void Adopt(const std::string& uri, std::shared_ptr<EngineDownload> report);
  // The next engine download of `uri` is listed under `source`, the address
  // its navigation set out for before redirects led it to `uri`.
  void ExpectSource(const std::string& uri, const std::string& source);

 private:
  static void OnDownloadStarted(WebKitNetworkSession* session, WebKitDownload* download, gpointer self);
  // The address the download is listed under, when the program let the
  // engine start `uri` (WebKitBrowser's offers that start now).
  std::optional<std::string> TakeSource(const std::string& uri);

  struct Host {
    std::shared_ptr<EngineDownloads> listing;
    StartGate gate;
  };

  WebKitNetworkSession* session_;
  // Where each view's browser lists what it starts by itself.
  std::map<WebKitWebView*, Host> hosts_;
  std::multimap<std::string, std::shared_ptr<EngineDownload>> adoptions_;
  // Only the last few matter: one that the engine never started is dropped
  // in time.
  static constexpr std::size_t kSourcesRemembered = 32;
  std::deque<std::pair<std::string, std::string>> sources_;
  gulong handler_ = 0;
};

}  // namespace korvela::browser::engine
