#pragma once
// The level texts of the node's logging options and of the management API's logger service: "off", "error",
// "warn", "info", "debug", "trace" in any letter case, or the digits 0 (off) to 5 (trace); the empty text is error.

#include <string>
#include <string_view>

#include "velmora/base/result.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::logging {

using velmora::log::Level;

// The reason is a sentence naming what is accepted.
velmora::Result<Level, std::string> parse_level_text(std::string_view text);

// "off", "error", "warn", "info", "debug", "trace": how the node writes a level as text.
std::string_view canonical_level_name(Level level);

}  // namespace tarnwick::logging
