#include "browser/gtk/engine_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "browser/gtk/null_browser.h"

namespace korvela::browser {
namespace {

constexpr const char* kWebKitLibrary = "libwebkitgtk-6.0.so.4";

std::string LastDlError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

int WebKitOpenFlags() {
  // The library registers GObject types that can never be unregistered, so it
  // must stay mapped once it has been loaded.
  int flags = RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE;
  // This first open maps WebKit and the seventy-odd libraries it brings,
  // and binds their symbols. Looked up the ordinary way, each of those
  // symbols is first searched for in every library the program itself
  // links (the toolkit's C++ layer, libcurl, OpenSSL...), in vain for most:
  // that search cost more than all the rest of the open together. Searching
  // WebKit's own libraries first finds the same definitions, because they
  // are the same loaded objects, except where a preloaded library means to
  // replace a function (an allocator, a tracing tool, a sanitizer): then the
  // ordinary order is kept.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (const char* preload = std::getenv("LD_PRELOAD"); !preload || !*preload) flags |= RTLD_DEEPBIND;
#endif
  return flags;
}

}  // namespace

std::string InstalledWebKitVersion() {
  void* handle = dlopen(kWebKitLibrary, WebKitOpenFlags());
  if (!handle) return {};
  using VersionPart = unsigned (*)();
  auto major = reinterpret_cast<VersionPart>(dlsym(handle, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionPart>(dlsym(handle, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionPart>(dlsym(handle, "webkit_get_micro_version"));
  std::string version;
  if (major && minor && micro) {
    version = std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
  }
  dlclose(handle);
  return version;
}

EngineLoader::EngineLoader(EngineLoaderConfig config) : config_(std::move(config)) {
  if (!config_.runtime_version) config_.runtime_version = InstalledWebKitVersion;
}

EngineLoader::~EngineLoader() {
  // The module's objects go first, while its code is still mapped.
  module_.reset();
  if (library_) dlclose(library_);
}

void EngineLoader::Start(RuntimeMissingPrompt& prompt) {
  if (!CheckBrowserExecPath(prompt)) return;
  if (!LoadModule()) return;
  std::string error;
  if (!module_->CreateEnvironment(config_.user_data_folder, error)) {
    Fail(error.empty() ? "The web engine refused to create its environment." : error);
    return;
  }
  MarkInitialized();
}

bool EngineLoader::CheckBrowserExecPath(RuntimeMissingPrompt& prompt) {
  if (!config_.runtime_version().empty()) return true;
  Fail("WebView2 Runtime is not installed correctly.");
  Fail("Download and run the Evergreen Standalone Installer from ");
  Fail(config_.download_section);
  prompt.ShowRuntimeMissingMessage();
  if (prompt.OpenRuntimePage(config_.runtime_page)) exit_requested_ = true;
  return false;
}

bool EngineLoader::LoadModule() {
  const auto path = (std::filesystem::path(config_.module_folder) / kEngineModuleFile).string();
  std::error_code exists_error;
  if (!std::filesystem::exists(path, exists_error)) {
    Fail("The engine module " + std::string(kEngineModuleFile) + " is missing beside the executable (" +
         config_.module_folder + ").");
    return false;
  }
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library_) {
    Fail("The engine module could not be loaded: " + LastDlError());
    return false;
  }
  auto abi = reinterpret_cast<EngineAbiFunction>(dlsym(library_, kEngineAbiSymbol));
  auto entry = reinterpret_cast<EngineEntryFunction>(dlsym(library_, kEngineEntrySymbol));
  if (!abi || !entry) {
    Fail("The file " + path + " is not an engine module of this program.");
    return false;
  }
  if (abi() != kEngineModuleAbi) {
    Fail("The engine module has interface version " + std::to_string(abi()) + "; this program needs version " +
         std::to_string(kEngineModuleAbi) + ".");
    return false;
  }
  module_.reset(entry());
  if (!module_) {
    Fail("The engine module did not start.");
    return false;
  }
  return true;
}

std::string EngineLoader::EngineVersion() const { return module_ ? module_->EngineVersion() : std::string(); }

std::unique_ptr<WebBrowser> EngineLoader::NewBrowser(std::shared_ptr<EngineDownloads> downloads) {
  if (module_) return module_->NewBrowser(std::move(downloads));
  return std::make_unique<NullBrowser>();
}

}  // namespace korvela::browser
