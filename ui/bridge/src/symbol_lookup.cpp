#include "velmora/ui/bridge/symbol_lookup.hpp"

#include <dlfcn.h>

namespace velmora::ui::bridge {

namespace {

constexpr const char* kCoreLibrary = "liblibparlane.so";

}  // namespace

void* ProcessSymbols::find(const char* symbol) {
  // RTLD_NOLOAD: only a core that the host already loaded counts; the bridge never loads one itself.
  if (void* core = ::dlopen(kCoreLibrary, RTLD_NOW | RTLD_NOLOAD)) {
    void* address = ::dlsym(core, symbol);
    ::dlclose(core);  // drops the reference NOLOAD took; the host's stays
    if (address != nullptr) return address;
  }
  return ::dlsym(RTLD_DEFAULT, symbol);
}

}  // namespace velmora::ui::bridge
