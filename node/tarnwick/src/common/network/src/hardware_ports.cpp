/*
 * Runs the network configuration tool, keeps its text in one process-wide cache and searches that
 * text for an interface name. cached_hardware_port_listing hands out the text, running the tool
 * through the stored settings when the cache cannot serve it, and passes_hardware_port_test then
 * judges one interface against that text. Settings, text and storing time share one mutex.
 * Settings not set beforehand are filled with the defaults by the first listing.
 */
#include "tarnwick/network/hardware_ports.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "velmora/base/utf8.hpp"
#include "velmora/log/log.hpp"
#include "velmora/process/run.hpp"
#include "velmora/process/tool_directory.hpp"

namespace tarnwick::network {
namespace {

constexpr std::string_view kTarget = "tarnwick::common::network";
constexpr std::string_view kTool = "/usr/sbin/networksetup";

// stat follows symbolic links, so a link to a program counts. The regular-file check matters
// because X_OK on a directory only means it may be searched.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Cache {
  std::mutex mutex;  // held while the tool runs: concurrent listings wait for one run
  std::optional<HardwarePortSettings> settings;
  std::string text;
  std::optional<velmora::async::MonoTime> stored_at;
};
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

HardwarePortSettings default_hardware_port_settings(std::optional<std::filesystem::path> tool_folder) {
  HardwarePortSettings s;
  s.run = [tool_folder]() -> HardwarePortOutput {
    const auto program = velmora::process::resolve_tool(
        kTool, tool_folder ? tool_folder : velmora::process::tool_directory(),
        velmora::process::ToolLookup::kFolderElsePlatformPath);
    if (!is_executable_file(program)) return {HardwarePortOutput::Kind::kNoTool, {}, {}};
    velmora::process::Command command;
    command.program = program;
    command.arguments = {"-listallhardwareports"};
    command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHardwarePortCommandLimit);
    auto finished = velmora::process::run(command);
    if (!finished) return {HardwarePortOutput::Kind::kFailed, {}, finished.error().message};
    if (finished->timed_out) return {HardwarePortOutput::Kind::kFailed, {}, "ran past its time limit"};
    // The exit status is not examined: what the tool printed is the listing.
    if (!velmora::is_valid_utf8(finished->out)) {
      return {HardwarePortOutput::Kind::kFailed, {}, "Failed to convert networksetup output to string"};
    }
    return {HardwarePortOutput::Kind::kListed, finished->out, {}};
  };
  return s;
}

// Leaves the stored text alone: a text from the earlier settings is served until it ages out or
// reset_hardware_port_cache drops it.
void set_hardware_port_settings(HardwarePortSettings settings) {
  std::lock_guard lock(cache().mutex);
  cache().settings = std::move(settings);
}

std::optional<std::string> cached_hardware_port_listing() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.settings) c.settings = default_hardware_port_settings();
  // Taken before the run, so the tool's own running time counts towards the age of the text.
  const auto now = c.settings->clock->now();
  if (!c.text.empty() && c.stored_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *c.stored_at) < kHardwarePortCacheTime) {
    return c.text;
  }
  // Runs under the cache's mutex, which is not recursive, so `run` must not call back into the
  // functions that lock it.
  auto output = c.settings->run();
  switch (output.kind) {
    case HardwarePortOutput::Kind::kNoTool:
      // Nothing is stored here, so the next call looks for the tool again.
      return std::nullopt;
    case HardwarePortOutput::Kind::kFailed:
      VELMORA_LOG_ERROR(kTarget, "Failed to execute networksetup command: {}", output.error);
      c.text.clear();
      break;
    case HardwarePortOutput::Kind::kListed:
      c.text = std::move(output.text);
      break;
  }
  // A failure is stamped too, but its empty text is never reused, so the next call runs the tool
  // again.
  c.stored_at = now;
  return c.text;
}

void reset_hardware_port_cache() {
  std::lock_guard lock(cache().mutex);
  cache().text.clear();
  cache().stored_at.reset();
}

bool passes_hardware_port_test(std::string_view listing, std::string_view name) {
  std::vector<std::string_view> lines;
  // Text ending in a newline yields a last empty line: "Device: en0\n" splits into "Device: en0"
  // and "". An empty listing becomes one empty line, which matches nothing, so every name fails.
  for (std::size_t start = 0;;) {
    const auto end = listing.find('\n', start);
    lines.push_back(listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Device:") == std::string_view::npos || lines[i].find(name) == std::string_view::npos) continue;
    // The first matching line decides alone; later lines with the same name are not looked at.
    return i + 1 >= lines.size() || lines[i + 1].find("Virtual Interface") == std::string_view::npos;
  }
  return false;
}

}  // namespace tarnwick::network
