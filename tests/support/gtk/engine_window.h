#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/gtk/engine_loader.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"
#include "app/gtk/main_window_wiring.h"
#include "ui/downloads_dialog.h"
#include "ui/main_window.h"

namespace korvela::test {

// The main window with the engine module from the build, its profile and
// download folder in a temporary folder. The caller sets the origins before
// Show(). The module is the test build of the shipped one: the same code,
// and beside it an entry point that trusts the test certificate.
verify::ChecksumFetchOptions TestChecksumFetchOptions();

class EngineWindow {
 public:
  EngineWindow();
  // Downloads go to `downloads` instead of a folder of its own: a second
  // window over the same folder is the program started again.
  explicit EngineWindow(std::filesystem::path downloads);
  ~EngineWindow();

  core::Origins origins = core::DefaultOrigins();
  FakeDesktop desktop;
  // Checksum files come from loopback servers with the test certificate.
  verify::ChecksumFetchOptions checksum_fetch = TestChecksumFetchOptions();

  // Lets the browser and the program's own downloads reach loopback HTTPS
  // servers that present the test certificate for 127.0.0.1; call it before
  // Create().
  void TrustTestServerCertificate() { trust_test_certificate_ = true; }

  // Creates the window without showing it.
  ui::TMiniBrowserFrm& Create();
  // Creates and shows the window; the browser is created at once.
  ui::TMiniBrowserFrm& Show();
  ui::TMiniBrowserFrm& Window() { return window_->Window(); }
  // The program's downloads, made with the window.
  app::DownloadService& Service() { return *service_; }
  downloads::DownloadList& Downloads() { return service_->List(); }
  browser::EngineLoader& Loader() { return *loader_; }
  const std::filesystem::path& DownloadFolder() const { return downloads_; }

  // Every text panel 0 of the status bar has shown, in order.
  const std::vector<std::string>& StatusHistory() const { return status_history_; }
  bool WaitForStatus(const std::string& text);
  // Opens `address` and waits until it has loaded with status 200.
  bool OpenPage(const std::string& address);
  // Opens `address`, which starts a download, waits for it to complete and
  // for its row in the downloads window to show a checksum verdict. Null,
  // with a test failure, when a step fails; `explain` adds to the failure
  // when no download starts at all.
  ui::DownloadRow* DownloadToVerdict(const std::string& address,
                                     std::shared_ptr<downloads::DownloadItem>* item = nullptr,
                                     const std::function<std::string()>& explain = {});

 private:
  TempDir folder_;
  std::filesystem::path downloads_;
  std::unique_ptr<browser::EngineLoader> loader_;
  std::unique_ptr<app::DownloadService> service_;
  // The window as the program wires it.
  std::unique_ptr<app::WiredMainWindow> window_;
  std::vector<std::string> status_history_;
  bool trust_test_certificate_ = false;
};

}  // namespace korvela::test
