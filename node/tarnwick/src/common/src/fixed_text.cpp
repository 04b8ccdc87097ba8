/*
 * Assembles message texts and debug layouts from parts. The debug builders take fields that are
 * already rendered, so a nested value is built from the inside out, and each pretty level indents
 * what it receives by four more spaces. Durations are printed in the largest unit that gives a
 * whole part of at least one.
 */
#include "tarnwick/common/fixed_text.hpp"

#include <cstdint>

namespace tarnwick::common {
namespace {

// Indents every line after the first by four spaces, so a nested multi-line form lines up under its parent.
std::string indent_continuation(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Pads on the left to the given width, then drops zeros on the right: 50 with 3 digits becomes
// "050" and then "05". Zero gives an empty text. The fraction must be below ten to the power of
// digits, or its leading digits are lost.
std::string trimmed_fraction(std::uint64_t fraction, int digits) {
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  std::string frac = trimmed_fraction(fraction, digits);
  // The point is written only when digits follow it, so whole values print as "2s" and not "2.s".
  if (!frac.empty()) out += "." + frac;
  out += unit;
  return out;
}

}  // namespace

std::string debug_tuple(std::string_view name, const std::vector<std::string>& fields, bool pretty) {
  std::string out(name);
  // Without fields the bare name is returned, with no empty parentheses.
  if (fields.empty()) return out;
  if (!pretty) {
    out += '(';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += fields[i];
    }
    return out + ')';
  }
  out += "(\n";
  // In the pretty form the last field gets a comma as well.
  for (const auto& field : fields) out += "    " + indent_continuation(field) + ",\n";
  return out + ')';
}

std::string debug_struct(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields,
                         bool pretty) {
  std::string out(name);
  if (fields.empty()) return out;
  if (!pretty) {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += fields[i].first + ": " + fields[i].second;
    }
    return out + " }";
  }
  out += " {\n";
  // Only the value is re-indented, so a key has to fit on one line.
  for (const auto& [key, value] : fields) out += "    " + key + ": " + indent_continuation(value) + ",\n";
  return out + '}';
}

std::string debug_option(const std::string* rendered_value, bool pretty) {
  if (rendered_value == nullptr) return "None";
  return debug_tuple("Some", {*rendered_value}, pretty);
}

std::string unexpected_keys(const std::vector<std::string>& offending, const std::vector<std::string>& available) {
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
    return out;
  };
  return "unexpected keys in table: " + join(offending) + ", available keys: " + join(available);
}

// Meant for counts other than 1, since every count above zero gets the second wording.
std::string wanted_one_element(std::size_t count) {
  if (count == 0) return "wanted exactly 1 element, found 0 elements";
  return "wanted exactly 1 element, more than 1 element";
}

std::string format_duration(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints "0ns".
  auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // The digit count must match the divisor's zeros. 1'500'000 ns gives whole 1 and fraction
  // 500'000 over 6 digits, printed as "1.5ms".
  if (total >= kSecond) return with_fraction(total / kSecond, total % kSecond, 9, "s");
  if (total >= 1'000'000) return with_fraction(total / 1'000'000, total % 1'000'000, 6, "ms");
  if (total >= 1'000) return with_fraction(total / 1'000, total % 1'000, 3, "\u00b5s");
  return std::to_string(total) + "ns";
}

}  // namespace tarnwick::common
