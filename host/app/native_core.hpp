#pragma once
// The native core library as the host sees it: loaded once into the process (its symbols global, so every
// window's binding finds the core's functions in the process) and its two entry points called when present.
//
// The core is linked weakly on the platform the app was designed for: the app still starts without it. Here the
// library is loaded from the executable's folder and each entry point is checked before it is called; a missing
// library or entry point is logged once and the call does nothing.

#include <string>

namespace velmora::host {

class NativeCore {
 public:
  // Loads the library at `library_path` (RTLD_GLOBAL). Never unloaded: the core lives as long as the process.
  explicit NativeCore(const std::string& library_path);
  NativeCore(const NativeCore&) = delete;
  NativeCore& operator=(const NativeCore&) = delete;

  // The core's file name, looked for next to the executable.
  static constexpr const char* kLibraryName = "liblibparlane.so";

  bool loaded() const { return handle_ != nullptr; }
  const std::string& load_error() const { return load_error_; }

  // parlane_core_main(): no arguments, result unused. False when the entry point is missing.
  bool core_main();
  // handle_applicationShouldOpenUntitledFile(): no arguments, result unused. False when missing.
  bool should_open_untitled_file();

 private:
  void* symbol(const char* name) const;

  void* handle_ = nullptr;
  std::string load_error_;
};

}  // namespace velmora::host
