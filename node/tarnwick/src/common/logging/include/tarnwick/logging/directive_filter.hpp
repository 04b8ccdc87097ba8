#pragma once
// Directive filters: which records of which targets a log output takes. A directive is a level alone (every
// target), a target alone (that target at trace), or "target=level"; a target matches itself and every target that
// begins with it, and the longest matching target decides. Directives may carry span and field selectors
// ("target[span{field=value}]=level"); they are read and kept, but since records here carry no spans, such a
// directive matches no record.
//
// The node's filters come from the TARNWICK_LOG environment variable, a comma-separated list of directives (empty
// entries ignored), or from a default directive when it is unset, not UTF-8 or empty.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/common/error.hpp"
#include "velmora/base/result.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::logging {

using velmora::log::Level;

inline constexpr const char* kFilterVariable = "TARNWICK_LOG";

struct Directive {
  std::string target;  // empty: every target
  Level level = Level::Trace;
  bool has_selectors = false;  // span or field selectors: never matches a record without spans
};

class DirectiveFilter {
 public:
  DirectiveFilter() = default;  // no directive: passes nothing
  explicit DirectiveFilter(std::vector<Directive> directives);

  bool enabled(Level level, std::string_view target) const;
  // The loudest level any directive passes (Off when none passes anything).
  Level max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // the matchable ones, longest target first
  std::vector<Directive> all_;
  Level max_level_ = Level::Off;
};

// One directive; the reason names the entry and what is wrong with it.
velmora::Result<Directive, std::string> parse_directive(std::string_view entry);

// The filter of a console or file output: `level` for every target, or, without a level, "warn,CORE=info". A
// TARNWICK_LOG value (given here, as read from the environment; none when unset) that holds directives replaces the
// default; an invalid one fails with "failed to create env filter", the directive's reason its cause.
velmora::Result<DirectiveFilter, common::Error> build_level_filter(std::optional<Level> level,
                                                                    std::optional<std::string_view> variable);
// The file output's filter: Off gives a filter that passes nothing without reading the variable; any other level
// is build_level_filter's.
velmora::Result<DirectiveFilter, common::Error> build_file_filter(Level level,
                                                                   std::optional<std::string_view> variable);

// The variable as the process has it now: none when unset or not UTF-8.
std::optional<std::string> filter_variable_from_environment();

}  // namespace tarnwick::logging
