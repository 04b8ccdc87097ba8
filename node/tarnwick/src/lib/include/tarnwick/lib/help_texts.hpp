#pragma once

// The help texts of the node's command-line options (and its one crash message), looked up by key in a locale.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::lib {

// The text of `key` under `locale` ("en-US", "zh-CN", ...): the locale itself, then the locale cut at its last
// "-" (with trailing "-x" pieces dropped) while it has one, then "en". None when no table holds the key.
std::optional<std::string_view> lookup_help_text(std::string_view locale, std::string_view key);

// The keys a locale's own column holds ("en", "zh-CN"), sorted; empty for any other locale.
std::vector<std::string_view> help_text_keys(std::string_view locale);

// The same, with the key itself standing in for a missing text (what a help screen shows).
std::string help_text_or_key(std::string_view locale, std::string_view key);

// The help locale from the environment: the first set and non-empty of LANGUAGE (its first ":" piece), LC_ALL,
// LC_MESSAGES, LANG, written as a language tag ("zh_CN.UTF-8" gives "zh-CN"); "C", "POSIX" and nothing give
// "en-US".
std::string help_locale_from_environment();
// The same rule over given values (what the environment function reads), for tests.
std::string help_locale_from(std::optional<std::string_view> language, std::optional<std::string_view> lc_all,
                             std::optional<std::string_view> lc_messages, std::optional<std::string_view> lang);

}  // namespace tarnwick::lib
