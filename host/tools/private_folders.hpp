#pragma once
// Home, runtime and temporary folders of one screenshot run. The core keeps what a run changes (a collapsed toolbar,
// window places, options) under HOME, and the app's windows find each other's sockets in the runtime folder: a run
// against the user's own folders would change them and draw different pictures the next time. Set up before the
// application object exists, and removed, with all the run wrote, when the object goes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "../tests/app_folders.hpp"

namespace velmora::host::tools {

class PrivateFolders {
 public:
  // False from ok() when the folders could not be made; the environment is then left as it was.
  PrivateFolders() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-screenshots-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    // The temporary and runtime folders as an app started by a test has them, and a home beside them.
    std::map<std::string, std::string> folders;
    try {
      folders = own_temporary_folders(root_);
    } catch (const std::filesystem::filesystem_error& error) {
      std::fprintf(stderr, "could not make the folders under %s: %s\n", root_.c_str(), error.what());
      return;
    }
    const std::filesystem::path home = root_ / "home";
    std::error_code error;
    std::filesystem::create_directory(home, error);
    if (error) return;
    folders["HOME"] = home.string();
    for (const auto& [name, folder] : folders) setenv(name.c_str(), folder.c_str(), 1);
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
