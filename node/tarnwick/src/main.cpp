// tarnwick-core: the mesh node. Its start-up (command line, configuration sources, instances) is not built yet,
// so the program exits at once with success; the areas it will run are the tarnwick_<area> libraries beside it.

#include <cstdlib>
#include <optional>

#include "velmora/log/log.hpp"

int main() {
  // Until the node's own logger is set up, records go to standard error up to the level TW_LOG_LEVEL names
  // (error, warn, info, debug, trace or off, in any case); info when it is unset or names no level.
  const char* wanted = std::getenv("TW_LOG_LEVEL");
  const auto level = wanted != nullptr ? velmora::log::parse_level(wanted) : std::nullopt;
  velmora::log::set_fallback(velmora::log::Fallback::StandardError, level.value_or(velmora::log::Level::Info));
  return 0;
}
