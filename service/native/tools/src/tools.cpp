#include "service/tools/tools.hpp"

#include "velmora/base/decimal.hpp"
#include "velmora/process/run.hpp"
#include "velmora/process/tool_directory.hpp"

namespace service::tools {

namespace {

velmora::process::Command tool_command(std::string_view tool, const std::vector<std::string>& arguments) {
  velmora::process::Command command;
  command.program = resolve_tool(tool);
  command.arguments = arguments;
  return command;
}

}  // namespace

std::string resolve_tool(std::string_view tool) {
  return velmora::process::resolve_tool(tool, velmora::process::tool_directory(),
                                        velmora::process::ToolLookup::kFolderElsePlatformPath);
}

std::optional<ToolOutput> run_tool(std::string_view tool, const std::vector<std::string>& arguments) {
  auto ran = velmora::process::run(tool_command(tool, arguments));
  if (!ran) return std::nullopt;
  return ToolOutput{ran->status, std::move(ran->out)};
}

bool start_tool(std::string_view tool, const std::vector<std::string>& arguments) {
  velmora::process::Command command = tool_command(tool, arguments);
  command.out = velmora::process::Output::kDiscard;
  command.new_session = true;
  return static_cast<bool>(velmora::process::start_detached(command));
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return velmora::parse_decimal<std::uint32_t>(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

namespace {
constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
}  // namespace

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  auto space = [](char c) { return kAsciiSpace.find(c) != std::string_view::npos; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

}  // namespace service::tools
