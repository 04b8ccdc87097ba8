#pragma once
// Decimal integers read from text that must be nothing but the number: no blanks, no sign but '-', no trailing
// characters; a value out of the type's range is no number either.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace velmora {

template <std::integral Int>
std::optional<Int> parse_decimal(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velmora
