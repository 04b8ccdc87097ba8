#include "tarnwick/logging/directive_filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "tarnwick/logging/level_text.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::logging {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool valid_target(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) {
    return c != '=' && c != '[' && c != ']' && c != '{' && c != '}' && c != ',' && c != ' ' && c != '\t';
  });
}

// "[span{field=value,...}]": balanced brackets and braces, nothing after the closing bracket.
bool valid_selectors(std::string_view selectors) {
  if (selectors.size() < 2 || selectors.front() != '[' || selectors.back() != ']') return false;
  int braces = 0;
  for (std::size_t i = 1; i + 1 < selectors.size(); ++i) {
    const char c = selectors[i];
    if (c == '[' || c == ']') return false;
    if (c == '{') ++braces;
    if (c == '}' && --braces < 0) return false;
  }
  return braces == 0;
}

}  // namespace

DirectiveFilter::DirectiveFilter(std::vector<Directive> directives) : all_(std::move(directives)) {
  for (const Directive& directive : all_) {
    if (directive.has_selectors) continue;
    directives_.push_back(directive);
    if (directive.level > max_level_) max_level_ = directive.level;
  }
  // Longest target first, so the first match is the most specific; among equal targets the later directive wins.
  // Equal targets must sit side by side for that, also when other targets of their length come between them in the
  // text ("a=off,c,a"): the sort orders equal lengths by target, and stays stable for one target.
  std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
    if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
    return a.target < b.target;
  });
  for (std::size_t i = 0; i + 1 < directives_.size();) {
    if (directives_[i].target == directives_[i + 1].target) {
      directives_.erase(directives_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  max_level_ = Level::Off;
  for (const Directive& directive : directives_) max_level_ = std::max(max_level_, directive.level);
}

bool DirectiveFilter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const Directive& directive : directives_) {
    if (target.substr(0, directive.target.size()) == directive.target) return level <= directive.level;
  }
  return false;
}

velmora::Result<Directive, std::string> parse_directive(std::string_view entry) {
  const std::string_view text = trim_blanks(entry);
  const auto invalid = [&](std::string_view why) {
    return velmora::err("invalid filter directive \"" + std::string(text) + "\": " + std::string(why));
  };
  if (text.empty()) return invalid("empty");
  Directive directive;
  std::string_view left = text;
  const std::size_t equals = text.rfind('=');
  const std::size_t bracket_end = text.rfind(']');
  const bool has_level = equals != std::string_view::npos && (bracket_end == std::string_view::npos || equals > bracket_end);
  if (has_level) {
    left = trim_blanks(text.substr(0, equals));
    if (left.empty()) return invalid("no target before '='");
    const std::string_view level_text = trim_blanks(text.substr(equals + 1));
    if (level_text.empty()) return invalid("no level after '='");
    auto level = parse_level_text(level_text);
    if (!level) return invalid(level.error());
    directive.level = *level;
  } else if (text.find_first_of("[{") == std::string_view::npos) {
    // A word alone is a level when it names one, else a target at every level.
    if (auto level = parse_level_text(text)) {
      directive.level = *level;
      return directive;
    }
  }
  const std::size_t open = left.find('[');
  if (open != std::string_view::npos) {
    if (!valid_selectors(left.substr(open))) return invalid("unbalanced span or field selector");
    directive.has_selectors = true;
    left = left.substr(0, open);
  }
  if (!valid_target(left)) return invalid("bad character in the target");
  directive.target = std::string(left);
  return directive;
}

velmora::Result<DirectiveFilter, common::Error> build_level_filter(std::optional<Level> level,
                                                                    std::optional<std::string_view> variable) {
  std::vector<Directive> directives;
  if (variable && !variable->empty()) {
    std::string_view rest = *variable;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      if (!trim_blanks(entry).empty()) {
        auto parsed = parse_directive(entry);
        if (!parsed) {
          return velmora::err(common::Error::from_text(parsed.error()).context("failed to create env filter"));
        }
        directives.push_back(std::move(*parsed));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (directives.empty()) {
    if (level) {
      directives.push_back(Directive{"", *level, false});
    } else {
      // The core's info lines, and every module's warnings and errors: a refused peer or a misspelt setting has
      // to reach the user who started the node without options.
      directives.push_back(Directive{"", Level::Warn, false});
      directives.push_back(Directive{"CORE", Level::Info, false});
    }
  }
  return DirectiveFilter(std::move(directives));
}

velmora::Result<DirectiveFilter, common::Error> build_file_filter(Level level,
                                                                   std::optional<std::string_view> variable) {
  // A filter without directives cannot fail to build, so "failed to create static filter" has no way to occur.
  if (level == Level::Off) return DirectiveFilter();
  return build_level_filter(level, variable);
}

std::optional<std::string> filter_variable_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!velmora::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace tarnwick::logging
