#include "velmora/paths/platform_paths.hpp"

#include <cstdlib>
#include <mutex>

namespace velmora::paths {

PlatformPaths::PlatformPaths(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path PlatformPaths::resolve(std::string_view absolute) const {
  if (root_.empty()) return std::filesystem::path(absolute);
  // Strip the leading separators so that joining keeps the prefix instead of replacing it.
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  if (absolute.empty()) return root_;
  return root_ / std::filesystem::path(absolute);
}

namespace {

struct CurrentPaths {
  std::mutex mutex;
  std::shared_ptr<const PlatformPaths> paths;
};

CurrentPaths& current_paths() {
  static CurrentPaths instance;
  return instance;
}

}  // namespace

std::shared_ptr<const PlatformPaths> PlatformPaths::current() {
  auto& cell = current_paths();
  std::lock_guard lock(cell.mutex);
  if (!cell.paths) {
    const char* root = std::getenv(kRootVariable);
    cell.paths = std::make_shared<const PlatformPaths>(root && *root ? std::filesystem::path(root)
                                                                     : std::filesystem::path());
  }
  return cell.paths;
}

void PlatformPaths::set_current(std::shared_ptr<const PlatformPaths> paths) {
  auto& cell = current_paths();
  std::lock_guard lock(cell.mutex);
  cell.paths = std::move(paths);
}

}  // namespace velmora::paths
