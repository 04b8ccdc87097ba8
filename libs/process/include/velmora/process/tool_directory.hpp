#pragma once
// Where the system's command-line tools come from. A tool is named by the absolute path it has on the platform the
// products are for ("/bin/ps"); a tool folder, named by VELMORA_TOOL_DIR, holds programs of the same base names
// that run in their place (the stand-in tools, or a test's scripted replacement).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::process {

inline constexpr const char* kToolDirectoryVariable = "VELMORA_TOOL_DIR";

// The tool folder: VELMORA_TOOL_DIR when it is set and not empty, else `fallback`. Read at each call.
std::optional<std::filesystem::path> tool_directory(std::optional<std::filesystem::path> fallback = std::nullopt);

// What a tool that the folder does not hold becomes.
enum class ToolLookup {
  kFolderOnly,              // the folder's entry all the same (it fails to start when missing)
  kFolderElsePlatformPath,  // the tool's own path, or for a bare name the search path
};

// The program that runs for `tool`: "<folder>/<base name of tool>" when `folder` is given (and, with
// kFolderElsePlatformPath, holds an executable regular file of that name), else `tool` itself.
std::string resolve_tool(std::string_view tool, const std::optional<std::filesystem::path>& folder, ToolLookup lookup);

}  // namespace velmora::process
