#pragma once
// The texts of decoder failures that the node's configuration and JSON readers and the service's IPC reader share,
// built in one place so that they word them alike:
//   "invalid type: <found>, expected <what>", "invalid value: <found>, expected <what>",
//   "invalid length <n>, expected <what>", "missing field `x`", "duplicate field `x`",
//   "unknown variant `x`, expected `a` or `b`",
// and the descriptions of a found value that the first two take: string "abc", integer `5`, floating point `1.5`,
// boolean `true`, null, sequence, map. Callers add their own position or context around these texts.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/float_text.hpp"

namespace velmora {

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`", and
// "unknown variant `x`, there are no variants" for an empty list.
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string> expected);
inline std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}
// "struct Name with N elements" ("1 element"), the expectation of a record read from an array that is too short.
std::string struct_with_elements(std::string_view name, std::size_t count);

// Descriptions of the value found.
std::string found_string(std::string_view value);  // string "value", the text in its debug form
std::string found_integer(std::int64_t value);     // integer `-5`
std::string found_unsigned(std::uint64_t value);   // integer `5`
std::string found_boolean(bool value);             // boolean `true`
// floating point `1.5`; the node's JSON messages write their numbers in FloatForm::Positional16.
std::string found_float(double value, FloatForm form = FloatForm::Compact);
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundDatetime = "datetime";

}  // namespace velmora
