#include "service/config/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "velmora/base/trim.hpp"

namespace service::config::log {

using velmora::log::Level;
using velmora::log::parse_level;

namespace {

bool has_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

bool Filter::lets_through(Level level, std::string_view module) const {
  const FilterEntry* best = nullptr;
  for (const auto& entry : entries) {
    if (!module.starts_with(entry.module_prefix)) continue;
    if (!best || entry.module_prefix.size() > best->module_prefix.size()) best = &entry;
  }
  const std::optional<Level> limit = best ? std::optional<Level>(best->level) : global;
  if (!limit) return false;
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(*limit);
}

Level Filter::loudest() const {
  Level loudest = global.value_or(Level::Off);
  for (const auto& entry : entries) loudest = std::max(loudest, entry.level);
  return loudest;
}

bool Filter::message_matches(std::string_view message) const {
  if (!message_pattern) return true;
  try {
    return boost::regex_search(message.begin(), message.end(), *message_pattern);
  } catch (const std::runtime_error&) {
    return true;
  }
}

Filter default_filter() {
  Filter filter;
  filter.global = Level::Debug;
  filter.entries = {
      {std::string(kHttpClientModule), Level::Warn},
      {std::string(kHttpUtilModule), Level::Warn},
      {std::string(kTlsModule), Level::Warn},
      {std::string(kWebRtcModule), Level::Warn},
      {std::string(kWebRtcIceInternalModule), Level::Error},
      {std::string(kWebRtcPeerConnectionModule), Level::Error},
  };
  return filter;
}

velmora::Result<Filter, std::string> parse_filter(std::string_view text) {
  Filter filter;
  std::string_view spec = text;
  const auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    if (text.find('/', slash + 1) != std::string_view::npos) return velmora::err(std::string("more than one '/'"));
    spec = text.substr(0, slash);
    const std::string pattern(text.substr(slash + 1));
    try {
      filter.message_pattern = std::make_shared<const boost::regex>(pattern);
    } catch (const std::runtime_error& e) {
      return velmora::err(std::string("invalid regular expression: ") + e.what());
    }
  }
  std::size_t start = 0;
  while (start <= spec.size()) {
    const auto comma = spec.find(',', start);
    const std::string_view entry = velmora::trim_ascii_whitespace(
        spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(entry)) {
        filter.global = *level;
      } else {
        if (has_space(entry)) return velmora::err("module path with white space: " + std::string(entry));
        filter.entries.push_back({std::string(entry), Level::Trace});
      }
      continue;
    }
    if (entry.find('=', equals + 1) != std::string_view::npos) {
      return velmora::err("entry with a second '=': " + std::string(entry));
    }
    const std::string_view module = velmora::trim_ascii_whitespace(entry.substr(0, equals));
    const std::string_view level_text = velmora::trim_ascii_whitespace(entry.substr(equals + 1));
    if (has_space(module)) return velmora::err("module path with white space: " + std::string(module));
    if (level_text.empty()) {
      filter.entries.push_back({std::string(module), Level::Trace});
      continue;
    }
    auto level = parse_level(level_text);
    if (!level) return velmora::err("unknown level: " + std::string(level_text));
    filter.entries.push_back({std::string(module), *level});
  }
  return filter;
}

}  // namespace service::config::log
