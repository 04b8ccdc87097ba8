#pragma once
// The GUI core's questions to this user's agent (`Velmora --server`) over the main IPC channel: one "Config" read
// or write, answered by the agent's device-authorisation rows.
//
// Threads: any; blocks the caller for at most the limit given (connect and answer each).

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform::parlane {

// The agent's answer to the read of `key`, or none when no agent of this user answered in time.
std::optional<std::string> ask_agent_read(const std::string& key, std::uint64_t limit_ms = 1000);
// The agent's answer to writing `value` under `key`; none when no agent of this user answered in time.
std::optional<std::string> ask_agent_write(const std::string& key, const std::string& value,
                                           std::uint64_t limit_ms = 1000);

}  // namespace velmora::platform::parlane
