#pragma once

#include "browser/gtk/web_browser.h"

namespace korvela::browser {

// The browser of a run whose engine could not be loaded: it is never created,
// so every operation does nothing and it offers no downloads.
class NullBrowser final : public WebBrowser {
 public:
  void CreateBrowser(Gtk::Box&) override {}
  bool Initialized() const override { return false; }
  void SizeToHost() override {}
  void SetUserAgent(const std::string&) override {}
  void Navigate(const std::string&) override {}
  std::string StatusBarText() const override { return {}; }
  void OpenDefaultDownloadDialog() override {}
  bool TakeBackDownload(const std::string&, std::shared_ptr<EngineDownload>) override { return false; }
};

}  // namespace korvela::browser
