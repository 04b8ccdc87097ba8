#pragma once
// Home, runtime and temporary folders of one screenshot run. The core keeps what a run changes (a collapsed toolbar,
// window places, options) under HOME, and the app's windows find each other's sockets in the runtime folder: a run
// against the user's own folders would change them and draw different pictures the next time. Set up before the
// application object exists, and removed, with all the run wrote, when the object goes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::host::tools {

class PrivateFolders {
 public:
  // False from ok() when the folders could not be made; the environment is then left as it was.
  PrivateFolders() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-screenshots-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    const std::filesystem::path home = root_ / "home", runtime = root_ / "runtime", temp = root_ / "tmp";
    std::error_code error;
    for (const auto& folder : {home, runtime, temp}) {
      std::filesystem::create_directory(folder, error);
      if (error) return;
      // The runtime folder must be the user's alone, or Qt refuses it.
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
      if (error) return;
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    // The per-user folders fall back under HOME when unset; a caller's own settings would lead outside it.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(name);
    ok_ = true;
  }
  ~PrivateFolders() {
    if (root_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(root_, error);
    if (error) std::fprintf(stderr, "could not remove %s: %s\n", root_.c_str(), error.message().c_str());
  }
  PrivateFolders(const PrivateFolders&) = delete;
  PrivateFolders& operator=(const PrivateFolders&) = delete;

  bool ok() const { return ok_; }

 private:
  std::filesystem::path root_;
  bool ok_ = false;
};

}  // namespace velmora::host::tools
