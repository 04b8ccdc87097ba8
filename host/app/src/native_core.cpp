#include "velmora/host/app/native_core.hpp"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

namespace velmora::host {

NativeCore::NativeCore(const std::string& library_path) {
  handle_ = dlopen(library_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle_ == nullptr) {
    const char* error = dlerror();
    load_error_ = error ? error : "unknown error";
    qWarning("native core not available: %s", load_error_.c_str());
    return;
  }
  core_main_ = reinterpret_cast<void (*)()>(symbol("parlane_core_main"));
  should_open_untitled_file_ = reinterpret_cast<bool (*)()>(symbol("handle_applicationShouldOpenUntitledFile"));
}

std::string NativeCore::path_beside_executable() {
  const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/") + QString::fromLatin1(kLibraryName);
  return path.toStdString();
}

void* NativeCore::symbol(const char* name) const {
  void* found = dlsym(handle_, name);
  if (found == nullptr) qWarning("native core has no entry point %s", name);
  return found;
}

bool NativeCore::core_main() {
  if (core_main_ == nullptr) return false;
  core_main_();
  return true;
}

bool NativeCore::should_open_untitled_file() {
  if (should_open_untitled_file_ == nullptr) return false;
  should_open_untitled_file_();
  return true;
}

}  // namespace velmora::host
