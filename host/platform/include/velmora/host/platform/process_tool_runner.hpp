#pragma once
// Runs the system tools as child processes. The tools' absolute paths are those of the platform the app was
// made for; with a tool folder set, a tool is taken from there under its file name instead (the stand-in tools
// of this system).

#include <filesystem>
#include <optional>

#include "velmora/host/platform/tool_runner.hpp"

namespace velmora::host {

class ProcessToolRunner final : public ToolRunner {
 public:
  explicit ProcessToolRunner(std::optional<std::filesystem::path> tool_folder) : tool_folder_(std::move(tool_folder)) {}

  Result<std::string, UpdateError> run(const std::string& executable,
                                       const std::vector<std::string>& arguments) override;

  // Where `executable` is taken from.
  std::filesystem::path resolve(const std::string& executable) const;

 private:
  std::optional<std::filesystem::path> tool_folder_;
};

}  // namespace velmora::host
