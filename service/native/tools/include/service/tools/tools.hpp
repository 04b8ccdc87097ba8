#pragma once
// The system's command-line tools that the service runs, found through one tool directory.
//
// A tool is named by the absolute path it has on the platform the product is for ("/bin/ps"). When the
// directory named by VELMORA_TOOL_DIR holds a program of the same base name, that one runs instead (the
// stand-ins of platform/tools, or a test's scripted replacement); otherwise the path itself, or for a bare name
// the search path. Tools run with argument vectors, never through a shell; they inherit the environment.
//
// Blocking: run_tool waits for the tool to exit; callers on an io_context thread run it on a blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/process/tool_directory.hpp"

namespace service::tools {

using velmora::process::kToolDirectoryVariable;

struct ToolOutput {
  int status = -1;     // the exit status; 128 + signal number when a signal ended it
  std::string out;     // everything written to standard output
  bool success() const { return status == 0; }
};

// The program that runs for `tool`: the tool folder's entry when it holds one, else the tool's own path.
std::string resolve_tool(std::string_view tool);

// Runs the tool with `arguments` (standard input /dev/null, standard error discarded) and waits for it; none when
// it cannot be started.
std::optional<ToolOutput> run_tool(std::string_view tool, const std::vector<std::string>& arguments);

// Starts the tool and does not wait for it (it is reaped by a thread of its own); false when it cannot be started.
bool start_tool(std::string_view tool, const std::vector<std::string>& arguments);

// A decimal unsigned 32-bit number with one optional leading "+", nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text);
// Fields split at runs of ASCII white space.
std::vector<std::string_view> split_fields(std::string_view line);
// The text without its leading and trailing ASCII white space.
std::string_view trim_space(std::string_view text);

}  // namespace service::tools
