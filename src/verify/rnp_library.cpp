#include "verify/rnp_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace korvela::verify::rnp {
namespace {

// The name Debian's librnp0 installs; its major version is the interface
// that the headers here describe.
constexpr const char* kLibraryName = "librnp.so.0";

struct Loaded {
  Functions functions;
  bool ok = false;
  std::string error;
};

Loaded Load() {
  Loaded loaded;
  // Local: nothing else in the process binds to RNP's or Botan's symbols.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    loaded.error = std::string("the signature library could not be opened: ") + (why ? why : kLibraryName);
    return loaded;
  }
#define KORVELA_RNP_RESOLVE(name)                                                    \
  loaded.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!loaded.functions.name) {                                                      \
    loaded.error = std::string("the signature library lacks ") + #name;              \
    return loaded;                                                                   \
  }
  KORVELA_RNP_FUNCTIONS(KORVELA_RNP_RESOLVE)
#undef KORVELA_RNP_RESOLVE
  // Never closed: unloading Botan at exit gains nothing.
  loaded.ok = true;
  return loaded;
}

}  // namespace

const Functions* Open(std::string* error) {
  // The first caller loads it, on whichever thread; the others wait for it.
  static const Loaded loaded = Load();
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.functions;
}

const Functions& Library() {
  const auto* functions = Open();
  // Every RNP handle comes from the library, so it is open wherever one
  // exists; reaching here without it is a fault in the caller.
  if (!functions) std::abort();
  return *functions;
}

}  // namespace korvela::verify::rnp
