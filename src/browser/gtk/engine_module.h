#pragma once

#include <memory>
#include <string>

#include "browser/gtk/web_browser.h"

namespace korvela::browser {

// The contract between the program and its engine module, a shared library of
// ours that is the only code linking the web engine. The program loads it at
// run time from the executable's folder, so a machine without the engine still
// starts and can say what is missing.
//
// What crosses the boundary is every type one side makes and the other uses:
// EngineModule and WebBrowser (their virtual functions), what WebBrowser's
// functions and signals carry (NewWindowRequest, AuthenticationRequest,
// DownloadOffer with its PageSnapshot, DownloadTaker), and the narrow
// interfaces through which the engine reports the downloads it fetches
// itself (EngineDownload, EngineDownloads). The download model does not
// cross: the list, its items, the transfers and the verifier stay on the
// program's side.
//
// kEngineModuleAbi changes with every change to the layout of one of those
// types (a member added, removed, reordered or of another type, a base class)
// or to the list or signatures of their virtual functions or signals. A
// change inside a function's body leaves it as it is. The loader refuses a
// module with another number, so that a module from another build is never
// called through a layout it does not have.
inline constexpr int kEngineModuleAbi = 9;
inline constexpr const char* kEngineModuleFile = "libkorvela-engine.so";
inline constexpr const char* kEngineAbiSymbol = "korvela_engine_abi";
inline constexpr const char* kEngineEntrySymbol = "korvela_engine_module";

class EngineModule {
 public:
  virtual ~EngineModule() = default;

  // The version of the web engine the module runs on, "major.minor.micro".
  virtual std::string EngineVersion() const = 0;

  // Creates the environment every browser of the process shares, with its
  // profile (cookies, cache, local storage) kept in data_folder. On failure
  // it returns false and fills error with one line per problem.
  virtual bool CreateEnvironment(const std::string& data_folder, std::string& error) = 0;

  // A browser that shares the environment; it is not created yet. What the
  // engine downloads for it without being handed a row (what the program
  // let it start now, what a page built itself) is listed by `downloads`.
  virtual std::unique_ptr<WebBrowser> NewBrowser(std::shared_ptr<EngineDownloads> downloads) = 0;
};

using EngineAbiFunction = int (*)();
using EngineEntryFunction = EngineModule* (*)();

}  // namespace korvela::browser
