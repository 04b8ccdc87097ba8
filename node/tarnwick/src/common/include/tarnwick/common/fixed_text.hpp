#pragma once
// The fixed texts the node shows in its messages that are its own, made in one place so that every decoder and every
// error enumeration words them alike:
//   - the configuration reader's messages about table keys ("unexpected keys in table: ...", "wanted exactly 1
//     element, ..."); the decoder messages and found-value descriptions that the programs share are in
//     velmora/base/decode_messages.hpp;
//   - debug forms: tuple and struct forms in single-line and multi-line layout (quoted texts: velmora::quote_debug);
//   - the short duration form: "20s", "1.5s", "300ms", "12µs", "7ns".

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::common {

// ---- debug forms ---------------------------------------------------------------------------------------------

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

// ---- configuration reader messages ---------------------------------------------------------------------------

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
