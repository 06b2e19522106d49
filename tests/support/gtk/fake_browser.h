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
    std::vector<std::string> taken_back;
  };
  explicit FakeBrowser(Log& log) : log_(log) {}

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
  // Takes nothing back: there is no engine to fetch it.
  bool TakeBackDownload(const std::string& address, std::shared_ptr<browser::EngineDownload>) override {
    log_.taken_back.push_back(address);
    return false;
  }

  std::string status_text;

 private:
  Log& log_;
  bool created_ = false;
};

}  // namespace korvela::test
