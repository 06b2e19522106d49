#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "browser/cross_site_request.h"
#include "downloads/download_permission.h"
#include "browser/navigation_trail.h"
#include "browser/engine/webkit_downloads.h"
#include "browser/gtk/web_browser.h"
#include "toolkit/glib_ptr.h"
#include "transfer/transfer_manager.h"

namespace korvela::browser::engine {

// A WebBrowser backed by one WebKitWebView in the shared network session.
class WebKitBrowser final : public WebBrowser {
 public:
  WebKitBrowser(WebKitNetworkSession* session, std::shared_ptr<downloads::DownloadList> downloads,
                std::shared_ptr<WebKitDownloads> engine_downloads,
                std::shared_ptr<transfer::TransferManager> transfers);
  ~WebKitBrowser() override;
  WebKitBrowser(const WebKitBrowser&) = delete;
  WebKitBrowser& operator=(const WebKitBrowser&) = delete;

  void CreateBrowser(Gtk::Box& host) override;
  bool Initialized() const override { return static_cast<bool>(view_); }
  void SizeToHost() override;
  void SetUserAgent(const std::string& user_agent) override;
  void Navigate(const std::string& url) override;
  std::string StatusBarText() const override { return status_text_; }
  void OpenDefaultDownloadDialog() override;
  downloads::DownloadList& Downloads() override { return *downloads_; }

  // The network session the browser shares with every other one; null when
  // the environment was never created.
  transfer::TransferManager* Transfers() const { return transfers_.get(); }
  verify::StreamedDigests* StreamedDigests() override { return transfers_.get(); }
  WebKitNetworkSession* Session() const { return session_.get(); }

 private:
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnTlsError(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                             gpointer self);
  static void OnMouseTargetChanged(WebKitWebView* view, WebKitHitTestResult* hit, guint modifiers, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void OnTitleChanged(GObject* view, GParamSpec* property, gpointer self);
  static gboolean OnAuthenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);

  // What a download is known by before it starts: the address of the data
  // (after the engine's redirects), the address its navigation set out for
  // (where the checksum lookup looks too, and what the user may have asked
  // for), the name for the file, the page it came from (the source of its
  // Referer; none for an address the program opened) and how its cookies
  // are chosen.
  struct Handover {
    std::string address;
    std::string source;
    std::string name;
    std::string referrer;
    CookieContext cookies;
  };

  // A response that the view cannot show becomes a download, now or once
  // the user allows it: one of the program's own transfers where it can be,
  // else the engine's.
  void HandOverDownload(WebKitPolicyDecision* decision, WebKitResponsePolicyDecision* response_decision);
  bool TakesOver(WebKitURIRequest* request, const std::string& address) const;
  void StartTransfer(Handover handover, std::shared_ptr<downloads::DownloadItem> existing);
  void EngineDownload(const std::string& address, std::shared_ptr<downloads::DownloadItem> item);
  // Follows a navigation the engine is about to make, for the trail and
  // the permission rule.
  void OnNavigationDecided(WebKitNavigationAction* action, const std::string& uri);

  toolkit::GObjectRef<WebKitNetworkSession> session_;
  std::shared_ptr<downloads::DownloadList> downloads_;
  std::shared_ptr<WebKitDownloads> engine_downloads_;
  std::shared_ptr<transfer::TransferManager> transfers_;
  // The address of the page now shown, the source of the Referer of its
  // downloads.
  std::string committed_uri_;
  // Origins that asked for a password in this run.
  std::set<std::string> authenticated_origins_;
  downloads::DownloadPermission permission_;
  NavigationTrail trail_;
  // The address of the navigation Navigate() began (as the engine writes
  // it) and who asked for it, until the engine decides on it.
  std::optional<std::pair<std::string, NavigationAsker>> program_navigation_;
  // Set while the page's request for a new window is handed to the windows:
  // whether the user's click asked for it.
  std::optional<bool> new_window_gesture_;
  // Tasks that outlive a call (a waiting download's "Allow") check this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  toolkit::GObjectRef<WebKitWebView> view_;
  std::string status_text_;
  // After a failed load the engine shows its own error page for the failed
  // address; that is part of the failed navigation, not a new one.
  std::string error_page_uri_;
  bool in_error_page_ = false;
};

}  // namespace korvela::browser::engine
