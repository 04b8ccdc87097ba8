#pragma once
// Log forms of window-method arguments and launch JSON: the connection password, the connection token and the
// switch-sides token are written as "***" (present) or stay null (absent), so that a log never holds them.

#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::utils {

// True for the keys whose values are secrets.
bool is_secret_key(std::string_view key);
// The value with every secret entry of every map in it replaced; text that holds a JSON object or list is
// redacted inside as well.
runtime::Value redacted(const runtime::Value& value);
// A JSON text with its secrets replaced; other text is returned unchanged.
std::string redacted_json_text(std::string_view text);
// The debug form of a redacted value (what the logs show).
std::string loggable(const runtime::Value& value);
// The log form of launch arguments: the value after "--password" or "--switch_uuid" as "***", a link without its
// query (it may carry a password), a JSON text (a sub-window's launch JSON) with its secrets replaced.
std::string loggable_arguments(const std::vector<std::string>& args);

}  // namespace velmora::ui::utils
