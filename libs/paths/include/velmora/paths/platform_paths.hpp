#pragma once
// One object that turns the system's absolute paths into paths under a root prefix.
//
// Production runs with the empty prefix, so the paths are the system's own. Tests and the stand-in platform put
// a temporary directory in front, so that nothing outside it is touched. Every absolute path of the system the
// host, the service or the stand-in core uses goes through here; code never spells "/tmp" or "/Applications" itself.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::paths {

class PlatformPaths {
 public:
  // The environment variable from which the process-wide instance takes its prefix at first use (unset or
  // empty: no prefix). Child processes inherit it, so helpers and the stand-in core agree with their parent.
  static constexpr const char* kRootVariable = "VELMORA_PLATFORM_ROOT";

  explicit PlatformPaths(std::filesystem::path root = {});

  const std::filesystem::path& root() const { return root_; }

  // `absolute` must begin with "/"; the result is that path under the prefix (the path itself without one).
  std::filesystem::path resolve(std::string_view absolute) const;

  std::filesystem::path applications() const { return resolve("/Applications"); }
  std::filesystem::path library() const { return resolve("/Library"); }
  std::filesystem::path var_root() const { return resolve("/var/root"); }
  std::filesystem::path var_run() const { return resolve("/var/run"); }
  std::filesystem::path var_log() const { return resolve("/var/log"); }
  std::filesystem::path tmp() const { return resolve("/tmp"); }

  // The process-wide instance. Thread-safe; the returned object stays valid while it is held.
  static std::shared_ptr<const PlatformPaths> current();
  // Replaces the process-wide instance (tests, and the service's start-up when it is told a root).
  static void set_current(std::shared_ptr<const PlatformPaths> paths);

 private:
  std::filesystem::path root_;
};

}  // namespace velmora::paths
