#pragma once
// Surrounding white space cut off text read from files and the environment. Header-only.

#include <string_view>

namespace velmora {

// `text` without leading and trailing ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab).
inline std::string_view trim_ascii_whitespace(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace velmora
