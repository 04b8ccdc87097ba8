#pragma once
// The temporary and runtime folders for the apps a test starts.

#include <filesystem>
#include <map>
#include <string>

namespace velmora::host {

// Both inside `dir`: what an app makes there (its start lock, the folder of promised files, Qt's runtime files)
// goes with the test instead of staying in the machine's /tmp. The runtime folder is closed to others, as Qt
// wants it.
inline std::map<std::string, std::string> own_temporary_folders(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  return {{"TMPDIR", (dir / "tmp").string()}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

}  // namespace velmora::host
