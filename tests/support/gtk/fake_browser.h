#pragma once

#include <string>
#include <vector>

#include "browser/gtk/web_browser.h"

namespace korvela::test {

// A browser without an engine: it records what the window asks of it and
// reports creation as the real one does.
class FakeBrowser final : public browser::WebBrowser {
 public:
  struct Log {
    int creations = 0;
    int sizings = 0;
    std::string user_agent;
    std::vector<std::string> navigations;
    int download_dialogs = 0;
  };
  explicit FakeBrowser(Log& log) : log_(log) {}
  // A browser whose downloads list belongs to someone else, as the real
  // engine's list belongs to its session and outlives every window.
  FakeBrowser(Log& log, downloads::DownloadList& session_downloads)
      : log_(log), session_downloads_(&session_downloads) {}

  void CreateBrowser(Gtk::Box&) override {
    ++log_.creations;
    created_ = true;
    signal_after_created().emit();
    if (!DefaultURL().empty()) Navigate(DefaultURL());
  }
  bool Initialized() const override { return created_; }
  void SizeToHost() override {
    if (created_) ++log_.sizings;
  }
  void SetUserAgent(const std::string& user_agent) override {
    if (created_) log_.user_agent = user_agent;
  }
  void Navigate(const std::string& url) override {
    if (created_ && !url.empty()) log_.navigations.push_back(url);
  }
  std::string StatusBarText() const override { return status_text; }
  void OpenDefaultDownloadDialog() override {
    if (!created_) return;
    ++log_.download_dialogs;
    signal_download_dialog_requested().emit();
  }
  downloads::DownloadList& Downloads() override { return session_downloads_ ? *session_downloads_ : downloads; }

  std::string status_text;
  downloads::DownloadList downloads;

 private:
  Log& log_;
  downloads::DownloadList* session_downloads_ = nullptr;
  bool created_ = false;
};

}  // namespace korvela::test
