#pragma once

#include <webkit/webkit.h>

#include "browser/web_browser.h"

namespace korvela::browser::engine {

// A WebBrowser backed by one WebKitWebView in the shared network session.
class WebKitBrowser final : public WebBrowser {
 public:
  explicit WebKitBrowser(WebKitNetworkSession* session);
  ~WebKitBrowser() override;
  WebKitBrowser(const WebKitBrowser&) = delete;
  WebKitBrowser& operator=(const WebKitBrowser&) = delete;

  void CreateBrowser(Gtk::Box& host) override;
  bool Initialized() const override { return view_ != nullptr; }
  void SizeToHost() override;
  void SetUserAgent(const std::string& user_agent) override;
  void Navigate(const std::string& url) override;
  std::string StatusBarText() const override { return status_text_; }
  void OpenDefaultDownloadDialog() override {}

 private:
  WebKitNetworkSession* session_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string status_text_;
};

}  // namespace korvela::browser::engine
