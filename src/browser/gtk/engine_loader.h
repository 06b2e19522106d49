#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/gtk/engine_module.h"
#include "browser/loader_state.h"

namespace korvela::browser {

inline constexpr const char* kRuntimeMissingCaption = "Korvela_Downloader";
inline constexpr const char* kRuntimeMissingMessage =
    "Se abrirá una web para descargar e instalar primero el \"Evergreen Bootstrapper\" o sino "
    "\"Evergreen Standalone Installer\"";

// The desktop side of a missing web engine: a message before any window
// exists, then the runtime page in the user's default browser.
class RuntimeMissingPrompt {
 public:
  virtual ~RuntimeMissingPrompt() = default;
  // Shows kRuntimeMissingMessage and returns once the user dismissed it.
  virtual void ShowRuntimeMissingMessage() = 0;
  // True when the system accepted the request to open the address.
  virtual bool OpenRuntimePage(const std::string& uri) = 0;
};

struct EngineLoaderConfig {
  std::string module_folder;     // where the engine module is expected
  std::string user_data_folder;  // the browser profile folder
  std::string runtime_page;      // opened when the engine is missing
  std::string download_section;  // named in the error lines
  // Asks the system for the installed web engine's version; empty when none.
  std::function<std::string()> runtime_version;
};

// The version of the installed WebKitGTK 6.0 runtime, found by loading its
// library and asking it; empty when the library cannot be loaded.
std::string InstalledWebKitVersion();

// The one engine loader of the process. Start() checks that the engine is
// installed, loads our engine module from beside the executable and creates
// the shared environment; problems are recorded as error lines.
class EngineLoader final : public LoaderState {
 public:
  explicit EngineLoader(EngineLoaderConfig config);
  ~EngineLoader() override;
  EngineLoader(const EngineLoader&) = delete;
  EngineLoader& operator=(const EngineLoader&) = delete;

  // Runs every step of the start. When the engine is missing and the runtime
  // page was opened, ExitRequested() turns true: the process should end now.
  void Start(RuntimeMissingPrompt& prompt);
  bool ExitRequested() const { return exit_requested_; }

  // The presence check, the first step of Start().
  bool CheckBrowserExecPath(RuntimeMissingPrompt& prompt);

  const std::string& UserDataFolder() const { return config_.user_data_folder; }
  std::string EngineVersion() const;

  // A browser sharing the environment, or one that never gets created when
  // the engine module is not loaded. What the engine downloads itself for it
  // goes into `downloads`.
  std::unique_ptr<WebBrowser> NewBrowser(std::shared_ptr<EngineDownloads> downloads);

 private:
  bool LoadModule();

  EngineLoaderConfig config_;
  bool exit_requested_ = false;
  void* library_ = nullptr;
  std::unique_ptr<EngineModule> module_;
};

}  // namespace korvela::browser
