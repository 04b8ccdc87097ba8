#pragma once
// The native core library as the host sees it: loaded once into the process (its symbols global, so every
// window's binding finds the core's functions in the process) and its two entry points called when present.
//
// The core is linked weakly on the platform the app was designed for: the app still starts without it. Here the
// library is loaded from the executable's folder and its entry points are looked up once, at load; a missing
// library or entry point is logged once and calling it does nothing.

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
  // The core's path next to the running executable; QCoreApplication must exist.
  static std::string path_beside_executable();

  bool loaded() const { return handle_ != nullptr; }
  const std::string& load_error() const { return load_error_; }

  // parlane_core_main(): no arguments, result unused. False when the entry point is missing.
  bool core_main();
  // handle_applicationShouldOpenUntitledFile(): no arguments, result unused. False when missing.
  bool should_open_untitled_file();

 private:
  // The entry point `name` of the loaded library, or null (logged) when it lacks it.
  void* symbol(const char* name) const;

  void* handle_ = nullptr;
  std::string load_error_;
  // The core's entry points are C functions without arguments whose results the host does not use.
  void (*core_main_)() = nullptr;
  bool (*should_open_untitled_file_)() = nullptr;  // exported with a Boolean result
};

}  // namespace velmora::host
