#pragma once
// The steps of tarnwick-core's entry before and around the node itself: the transport-version probe, the parent
// watch named by VELMORA_PARENT_PID, and the configuration check of --check-config.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::core {

inline constexpr std::string_view kTransportProbe = "--velmora-transport-version";
inline constexpr std::string_view kTransportAnswer = "velmora-direct-only-v1";

// True when any argument, the program path included, is exactly the probe.
bool asks_transport_version(const std::vector<std::string>& arguments);

// VELMORA_PARENT_PID: none when unset or not UTF-8; the process id to watch; or an error for any other text. A
// negative number is refused too: no process has one, so watching it could only end the node at once.
struct MalformedParentPid {};
struct ParentPid {
  bool given = false;
  std::int32_t pid = 0;
};
velmora::Result<ParentPid, MalformedParentPid> parse_parent_pid(const char* value);

// A detached thread that ends the process with status 0 once its parent is no longer `parent` (checked at once,
// then every second). The system's reason when the thread cannot be started.
velmora::Result<void, std::string> start_parent_watch(std::int32_t parent);

// Reads each file ("-" is standard input) and loads it as a node configuration without expanding environment
// references; the first failure is the error, with "config source: <path>" (or "config source: stdin") as its
// outermost context. None given: "--config-file is required when using --check-config". Each file that passes
// hands `warn` the warnings a start of the node in this environment would log for it (config_warnings), before
// the next file is read.
velmora::Result<void, common::Error> check_config_files(const std::vector<std::string>& files,
                                                        bool disable_env_parsing,
                                                        const std::function<void(const std::string&)>& warn);

}  // namespace tarnwick::core
