#include "app/native_core.hpp"

#include <dlfcn.h>

#include <QtGlobal>

namespace velmora::host {

NativeCore::NativeCore(const std::string& library_path) {
  handle_ = dlopen(library_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle_ == nullptr) {
    const char* error = dlerror();
    load_error_ = error ? error : "unknown error";
    qWarning("native core not available: %s", load_error_.c_str());
  }
}

void* NativeCore::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  void* found = dlsym(handle_, name);
  if (found == nullptr) qWarning("native core has no entry point %s", name);
  return found;
}

bool NativeCore::core_main() {
  // The core's entry points are C functions without arguments whose results the host does not use.
  using EntryPoint = void (*)();
  auto entry = reinterpret_cast<EntryPoint>(symbol("parlane_core_main"));
  if (entry == nullptr) return false;
  entry();
  return true;
}

bool NativeCore::should_open_untitled_file() {
  // Exported with a Boolean result, which the host ignores.
  using EntryPoint = bool (*)();
  auto entry = reinterpret_cast<EntryPoint>(symbol("handle_applicationShouldOpenUntitledFile"));
  if (entry == nullptr) return false;
  entry();
  return true;
}

}  // namespace velmora::host
