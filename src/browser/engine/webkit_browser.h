#pragma once

#include <webkit/webkit.h>

#include <memory>

#include "browser/web_browser.h"

namespace korvela::browser::engine {

// A WebBrowser backed by one WebKitWebView in the shared network session.
class WebKitBrowser final : public WebBrowser {
 public:
  WebKitBrowser(WebKitNetworkSession* session, std::shared_ptr<DownloadList> downloads);
  ~WebKitBrowser() override;
  WebKitBrowser(const WebKitBrowser&) = delete;
  WebKitBrowser& operator=(const WebKitBrowser&) = delete;

  void CreateBrowser(Gtk::Box& host) override;
  bool Initialized() const override { return view_ != nullptr; }
  void SizeToHost() override;
  void SetUserAgent(const std::string& user_agent) override;
  void Navigate(const std::string& url) override;
  std::string StatusBarText() const override { return status_text_; }
  void OpenDefaultDownloadDialog() override;
  DownloadList& Downloads() override { return *downloads_; }

  // The network session the browser shares with every other one; null when
  // the environment was never created.
  WebKitNetworkSession* Session() const { return session_; }

 private:
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean OnTlsError(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                             GTlsCertificateFlags errors, gpointer self);
  static void OnMouseTargetChanged(WebKitWebView* view, WebKitHitTestResult* hit, guint modifiers, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void OnTitleChanged(GObject* view, GParamSpec* property, gpointer self);
  static gboolean OnAuthenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer self);

  WebKitNetworkSession* session_ = nullptr;
  std::shared_ptr<DownloadList> downloads_;
  WebKitWebView* view_ = nullptr;
  std::string status_text_;
  // After a failed load the engine shows its own error page for the failed
  // address; that is part of the failed navigation, not a new one.
  std::string error_page_uri_;
  bool in_error_page_ = false;
};

}  // namespace korvela::browser::engine
