#pragma once
// Which records a logger writes: entries of module-path prefixes with levels, an optional global level and an
// optional regular expression the message must match.
//
// The expression is Boost's rather than std::regex: libstdc++ compiles and matches by recursion, one level a
// character, so a long pattern in the variable or a long message under a pattern ran the process out of stack.
// Boost's matcher keeps its own bounded state and its parser bounds the nesting; both report an error instead.

#include <boost/regex.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/log_names.hpp"
#include "velmora/base/result.hpp"
#include "velmora/log/log.hpp"

namespace service::config::log {

struct FilterEntry {
  std::string module_prefix;
  velmora::log::Level level;
};

class Filter {
 public:
  std::optional<velmora::log::Level> global;
  std::vector<FilterEntry> entries;
  std::shared_ptr<const boost::regex> message_pattern;  // none: every message

  // The longest entry whose prefix begins the module decides; else the global level; else nothing passes.
  bool lets_through(velmora::log::Level level, std::string_view module) const;
  // Whether the message matches the pattern (always, without one). A message the matcher gives up on within its
  // bounds counts as matching: the line is written rather than lost.
  bool message_matches(std::string_view message) const;
  // No record louder than this passes, whatever its module (Off: none passes).
  velmora::log::Level loudest() const;
};

// The service's filter when the environment gives none: debug for everything, the HTTP, TLS and WebRTC
// libraries at warn, and the chattiest WebRTC modules at error.
Filter default_filter();

// Reads the text of the filter variable: entries separated by commas, each a level name, a module path, or a
// module path "=" level; after a single "/" a regular expression for the message. Any invalid part fails the
// whole text.
velmora::Result<Filter, std::string> parse_filter(std::string_view text);

// The environment variable from which the service takes its filter.
inline constexpr const char* kFilterVariable = "VELMORA_LOG";

}  // namespace service::config::log
