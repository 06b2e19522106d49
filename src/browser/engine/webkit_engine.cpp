// The engine module: the only code of the program that includes WebKitGTK.
// It is built as a shared library and loaded at run time by EngineLoader.

#include <webkit/webkit.h>

#include <filesystem>
#include <memory>
#include <string>

#include "browser/engine/webkit_browser.h"
#include "browser/engine/webkit_downloads.h"
#include "browser/gtk/engine_module.h"
#include "toolkit/glib_ptr.h"

namespace korvela::browser::engine {
namespace {

class WebKitEngineModule final : public EngineModule {
 public:
  ~WebKitEngineModule() override { downloads_watch_.reset(); }

  std::string EngineVersion() const override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

  bool CreateEnvironment(const std::string& data_folder, std::string& error) override {
    std::error_code fs_error;
    std::filesystem::create_directories(data_folder, fs_error);
    if (fs_error) {
      error = "The browser data folder " + data_folder + " could not be created: " + fs_error.message();
      return false;
    }
    const std::string cache_folder = data_folder + "/Cache";
    session_ = toolkit::GObjectRef<WebKitNetworkSession>::Adopt(
        webkit_network_session_new(data_folder.c_str(), cache_folder.c_str()));
    if (!session_) {
      error = "The web engine could not create its network session.";
      return false;
    }
    // Cookies are kept in memory unless a store is named; the profile must
    // survive a restart.
    const std::string cookies = data_folder + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session_.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    downloads_watch_ = std::make_shared<WebKitDownloads>(session_.get());
    return true;
  }

  std::unique_ptr<WebBrowser> NewBrowser(std::shared_ptr<EngineDownloads> downloads) override {
    return std::make_unique<WebKitBrowser>(session_.get(), std::move(downloads), downloads_watch_);
  }

 private:
  toolkit::GObjectRef<WebKitNetworkSession> session_;
  // Shared with the browsers, which hand it the downloads they start.
  std::shared_ptr<WebKitDownloads> downloads_watch_;
};

}  // namespace
}  // namespace korvela::browser::engine

extern "C" {

__attribute__((visibility("default"))) int korvela_engine_abi() { return korvela::browser::kEngineModuleAbi; }

__attribute__((visibility("default"))) korvela::browser::EngineModule* korvela_engine_module() {
  return new korvela::browser::engine::WebKitEngineModule();
}
}
