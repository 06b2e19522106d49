#include "engine_window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "browser/gtk/engine_module.h"
#include "catalogue/catalogue_table.h"
#include "toolkit/gui_thread.h"
#include "engine_profile_sweep.h"
#include "engine_test_hooks.h"

#include "gtk_test_support.h"
#include "support/loopback_server.h"

namespace korvela::test {
namespace {

class NoPrompt : public browser::RuntimeMissingPrompt {
 public:
  void ShowRuntimeMissingMessage() override { ADD_FAILURE() << "the engine is installed"; }
  bool OpenRuntimePage(const std::string&) override { return false; }
};

// The loaded test module's entry point that trusts a certificate.
TrustCertificateForHostFunction TrustEntryPoint() {
  const std::string path = std::string(KORVELA_TEST_ENGINE_DIR) + "/" + browser::kEngineModuleFile;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!module) return nullptr;
  auto entry = reinterpret_cast<TrustCertificateForHostFunction>(dlsym(module, kTrustCertificateForHostSymbol));
  // The loader keeps the module loaded; this only drops the count taken here.
  dlclose(module);
  return entry;
}

}  // namespace

EngineWindow::EngineWindow() : EngineWindow(std::filesystem::path()) {}

EngineWindow::EngineWindow(std::filesystem::path downloads)
    : downloads_(downloads.empty() ? folder_.path() / "Downloads" : std::move(downloads)) {
  loader_ = std::make_unique<browser::EngineLoader>(
      browser::EngineLoaderConfig{KORVELA_TEST_ENGINE_DIR, folder_.str() + "/CustomCache", "https://runtime.invalid/",
                                  "https://runtime.invalid/#d", nullptr});
  NoPrompt prompt;
  loader_->Start(prompt);
  EXPECT_TRUE(loader_->Initialized()) << loader_->ErrorText();
}

EngineWindow::~EngineWindow() {
  window_.reset();
  service_.reset();
  // The folder goes with its TempDir now, and again at exit in case the
  // engine has written into it since.
  RemoveAgainAtExit(folder_.path());
}

verify::ChecksumFetchOptions TestChecksumFetchOptions() {
  verify::ChecksumFetchOptions options;
  options.ca_file = TestCertificatePath("ca");
  options.connect_timeout = std::chrono::seconds(5);
  options.read_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(15);
  return options;
}

ui::TMiniBrowserFrm& EngineWindow::Create() {
  app::DownloadService::Options options;
  options.user_agent = ui::kUserAgent;
  options.checksum_fetch = checksum_fetch;
  options.vendor_scopes = catalogue::VendorScopes(origins);
  service_ = std::make_unique<app::DownloadService>(toolkit::GuiThreadPoster(), std::move(options));
  // The program's own downloads from the test servers trust the authority
  // that issued their certificate.
  if (trust_test_certificate_) service_->Transfers().SetCertificateAuthorities(TestCertificatePath("ca"));
  ui::MainWindowDeps deps;
  deps.loader = loader_.get();
  deps.browser = loader_->NewBrowser(service_->EngineDownloads());
  if (trust_test_certificate_) {
    auto trust = TrustEntryPoint();
    std::string error;
    EXPECT_NE(trust, nullptr) << "the engine module is not the test build";
    if (trust) {
      EXPECT_TRUE(trust(*deps.browser, TestCertificatePath("server"), "127.0.0.1", error)) << error;
    }
  }
  service_->List().SetFolder(downloads_);
  deps.desktop = &desktop;
  deps.origins = origins;
  window_ = std::make_unique<app::WiredMainWindow>(std::move(deps), *service_);
  Window().StatusPanel0.property_label().signal_changed().connect(
      [this] { status_history_.push_back(Window().StatusPanel0.get_text()); });
  return Window();
}

ui::TMiniBrowserFrm& EngineWindow::Show() {
  Create().present();
  return Window();
}

bool EngineWindow::WaitForStatus(const std::string& text) {
  return SpinUntil([&] { return std::string(Window().StatusPanel0.get_text()) == text; }, std::chrono::seconds(20));
}

bool EngineWindow::OpenPage(const std::string& address) {
  const std::size_t before = status_history_.size();
  Window().Browser().Navigate(address);
  return SpinUntil(
      [&] {
        return status_history_.size() > before &&
               status_history_.back() == "Navigation completed. HTTP Status code: 200";
      },
      std::chrono::seconds(20));
}

ui::DownloadRow* EngineWindow::DownloadToVerdict(const std::string& address,
                                                 std::shared_ptr<downloads::DownloadItem>* item_out,
                                                 const std::function<std::string()>& explain) {
  Window().Browser().Navigate(address);
  auto& downloads = Downloads();
  if (!SpinUntil([&] { return !downloads.Items().empty(); }, std::chrono::seconds(20))) {
    std::string seen;
    for (const auto& status : status_history_) seen += "\n  status: " + status;
    ADD_FAILURE() << "no download started" << seen << (explain ? explain() : std::string());
    return nullptr;
  }
  auto item = downloads.Items().back();
  if (item_out) *item_out = item;
  EXPECT_TRUE(SpinUntil([&] { return item->State() != downloads::DownloadState::Running; }, std::chrono::seconds(30)));
  EXPECT_EQ(item->State(), downloads::DownloadState::Completed) << item->FailureReason();
  // The downloads window comes up once the GUI thread is free after a start.
  SpinUntil([&] { return Window().DownloadsWindow() != nullptr; }, std::chrono::seconds(5));
  auto* dialog = Window().DownloadsWindow();
  if (!dialog) return nullptr;
  auto* row = dialog->RowFor(item->Id());
  if (!row) return nullptr;
  EXPECT_TRUE(SpinUntil([&] { return row->Checksum.Verdict.get_text() != ui::kChecksumPendingText; },
                        std::chrono::seconds(60)));
  return row;
}

}  // namespace korvela::test
