#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <glibmm/main.h>

#include "browser/cross_site_request.h"
#include "downloads/download_permission.h"
#include "browser/navigation_trail.h"
#include "browser/engine/webkit_downloads.h"
#include "browser/gtk/web_browser.h"
#include "toolkit/glib_ptr.h"
#include "core/receiver_guard.h"

namespace korvela::browser::engine {

// A WebBrowser backed by one WebKitWebView in the shared network session.
class WebKitBrowser final : public WebBrowser {
 public:
  // What the engine downloads for this browser by itself is listed by
  // `downloads`.
  WebKitBrowser(WebKitNetworkSession* session, std::shared_ptr<EngineDownloads> downloads,
                std::shared_ptr<WebKitDownloads> engine_downloads);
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
  bool TakeBackDownload(const std::string& address, std::shared_ptr<EngineDownload> report) override;

  // The network session the browser shares with every other one; null when
  // the environment was never created.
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

  // A response that the view cannot show is offered to the program as a
  // download: one the program can fetch itself once the cookies and the
  // page are read, else one that only the engine can fetch.
  void HandOverDownload(WebKitPolicyDecision* decision, WebKitResponsePolicyDecision* response_decision);
  bool TakesOver(WebKitURIRequest* request, const std::string& address) const;
  // A download the engine started from the page by itself (an `<a
  // download>` link, a blob: or data: address), offered as an engine-only
  // download: true when it may go on now.
  bool OfferEngineSaved(const std::string& uri);
  // What the permission rule needs of an offer whose navigation set out for
  // `start`, and who takes it back.
  void AddPermissionFields(DownloadOffer& offer, const std::string& start);
  // Follows a navigation the engine is about to make, for the trail and
  // the permission rule.
  void OnNavigationDecided(WebKitNavigationAction* action, const std::string& uri);

  toolkit::GObjectRef<WebKitNetworkSession> session_;
  std::shared_ptr<EngineDownloads> downloads_;
  std::shared_ptr<WebKitDownloads> engine_downloads_;
  // Which browser of the process an offer comes from, and which page the
  // user last opened in it: the download service counts what a page starts
  // by itself against it.
  std::uint64_t id_;
  std::uint64_t page_serial_ = 0;
  // The address of the page now shown, the source of the Referer of its
  // downloads.
  std::string committed_uri_;
  // Origins that asked for a password in this run.
  std::set<std::string> authenticated_origins_;
  // What the user asked for (the half of the permission rule that needs the
  // clicks).
  downloads::DownloadPermission permission_;
  NavigationTrail trail_;
  // The address of the navigation Navigate() began (as the engine writes
  // it) and who asked for it, until the engine decides on it.
  std::optional<std::pair<std::string, NavigationAsker>> program_navigation_;
  // Set while the page's request for a new window is handed to the windows:
  // whether the user's click asked for it.
  std::optional<bool> new_window_gesture_;
  toolkit::GObjectRef<WebKitWebView> view_;
  std::string status_text_;
  // After a failed load the program's page is shown for the failed address;
  // that is part of the failed navigation, not a new one.
  std::string error_page_uri_;
  bool in_error_page_ = false;
  // Set by the engine's report of an untrusted certificate, for the failed
  // load that follows it.
  bool tls_failed_ = false;
  // How long a page's load waits for the server's first answer before it is
  // stopped and shown as timed out.
  static constexpr unsigned kAnswerWaitSeconds = 30;
  void WaitForAnswer();
  sigc::connection answer_timer_;
  bool timed_out_ = false;
  // Callbacks that outlive a call (the cookies, the page, an offer taken
  // back later) check this.
  core::ReceiverGuard guard_;
};

}  // namespace korvela::browser::engine
