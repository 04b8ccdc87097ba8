#pragma once
// Global events arrive as JSON texts; handlers take them as maps of channel values.

#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::models {

// Decodes a JSON text into a value (integers as int64, other numbers as double); fails with the parser's message,
// or with "nesting deeper than 127 levels" for arrays and objects nested deeper than that.
velmora::Result<runtime::Value, std::string> decode_json_value(const std::string& text);
// The value as JSON text (compact; the inverse of decode_json_value for what it decodes).
std::string encode_json_value(const runtime::Value& value);

}  // namespace velmora::ui::models
