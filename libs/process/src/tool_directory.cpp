#include "velmora/process/tool_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::process {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> tool_directory(std::optional<std::filesystem::path> fallback) {
  const char* directory = std::getenv(kToolDirectoryVariable);
  if (directory != nullptr && *directory != '\0') return std::filesystem::path(directory);
  return fallback;
}

std::string resolve_tool(std::string_view tool, const std::optional<std::filesystem::path>& folder, ToolLookup lookup) {
  if (!folder) return std::string(tool);
  const auto slash = tool.rfind('/');
  const std::string candidate =
      (*folder / std::string(slash == std::string_view::npos ? tool : tool.substr(slash + 1))).string();
  if (lookup == ToolLookup::kFolderOnly || is_executable_file(candidate)) return candidate;
  return std::string(tool);
}

}  // namespace velmora::process
