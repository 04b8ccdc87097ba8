#pragma once
// The fixed texts the node shows in its messages, made in one place so that every decoder and every error
// enumeration words them alike:
//   - decoder messages: "invalid type: <found>, expected <kind>", "invalid value: ...", "invalid length N,
//     expected ...", "missing field `x`", "unknown variant `x`, expected `a` or `b`";
//   - descriptions of a found value: string "abc", integer `5`, boolean `true`, floating point `1.5`, ...;
//   - debug forms: quoted and escaped texts, tuple and struct forms in single-line and multi-line layout;
//   - the short duration form: "20s", "1.5s", "300ms", "12µs", "7ns".

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::common {

// ---- debug forms ---------------------------------------------------------------------------------------------

// The text between double quotes with \" \\ \n \r \t \0 escaped and other control characters as \u{hex}.
std::string quote_debug(std::string_view text);

// "Name" alone, "Name(a, b)" on one line, or in the multi-line layout
//   Name(
//       a,
//       b,
//   )
// Each field is already rendered in the same layout; its own line breaks are indented by four spaces.
std::string debug_tuple(std::string_view name, const std::vector<std::string>& fields, bool pretty);

// "Name { a: x, b: y }" on one line, or one "    a: x," line per field in the multi-line layout.
std::string debug_struct(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields,
                         bool pretty);

// "None" or "Some(<value>)", the value already rendered.
std::string debug_option(const std::string* rendered_value, bool pretty);

// ---- found values and decoder messages -----------------------------------------------------------------------

std::string found_string(std::string_view value);  // string "value"
std::string found_integer(std::int64_t value);     // integer `5`
std::string found_unsigned(std::uint64_t value);   // integer `5`
std::string found_float(double value);             // floating point `1.5`
std::string found_boolean(bool value);             // boolean `true`
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundDatetime = "datetime";

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view field);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);
// "struct Name with N elements" (or "1 element").
std::string struct_with_elements(std::string_view name, std::size_t count);
// "unexpected keys in table: a, b, available keys: x, y".
std::string unexpected_keys(const std::vector<std::string>& offending, const std::vector<std::string>& available);
// A one-variant table holding `count` keys: "wanted exactly 1 element, found 0 elements" (count 0) or
// "wanted exactly 1 element, more than 1 element".
std::string wanted_one_element(std::size_t count);
inline constexpr std::string_view kWantedStringOrTable = "wanted string or table";

// ---- durations ------------------------------------------------------------------------------------------------

// Seconds with the fraction's trailing zeros dropped from one second up, then "ms", "µs", "ns".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace tarnwick::common
