/*
 * Turns a level's text into a Level and a Level back into its lower-case name; empty text means
 * error, and a lone digit is taken as the level's numeric value.
 */
#include "tarnwick/logging/level_text.hpp"

#include <array>

namespace tarnwick::logging {

velmora::Result<Level, std::string> parse_level_text(std::string_view text) {
  if (text.empty()) return Level::Error;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
  if (auto level = velmora::log::parse_level(text)) return *level;
  return velmora::err(std::string("expected one of off, error, warn, info, debug, trace or a digit from 0 to 5"));
}

std::string_view canonical_level_name(Level level) {
  static constexpr std::array<std::string_view, 6> kNames{"off", "error", "warn", "info", "debug", "trace"};
  const auto index = static_cast<std::size_t>(level);
  // A value past the six names reads as "off".
  return index < kNames.size() ? kNames[index] : kNames[0];
}

}  // namespace tarnwick::logging
