#include "tarnwick/common/fixed_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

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
  if (!frac.empty()) out += "." + frac;
  out += unit;
  return out;
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // U+0080..U+009F, the C1 controls, are escaped like the C0 ones.
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
          out += buffer;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_tuple(std::string_view name, const std::vector<std::string>& fields, bool pretty) {
  std::string out(name);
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
  for (const auto& [key, value] : fields) out += "    " + key + ": " + indent_continuation(value) + ",\n";
  return out + '}';
}

std::string debug_option(const std::string* rendered_value, bool pretty) {
  if (rendered_value == nullptr) return "None";
  return debug_tuple("Some", {*rendered_value}, pretty);
}

std::string found_string(std::string_view value) { return "string " + quote_debug(value); }
std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_float(double value) {
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  std::string out = "unknown variant `" + std::string(variant) + "`, expected ";
  if (expected.empty()) return out + "nothing";
  if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string unexpected_keys(const std::vector<std::string>& offending, const std::vector<std::string>& available) {
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
    return out;
  };
  return "unexpected keys in table: " + join(offending) + ", available keys: " + join(available);
}

std::string wanted_one_element(std::size_t count) {
  if (count == 0) return "wanted exactly 1 element, found 0 elements";
  return "wanted exactly 1 element, more than 1 element";
}

std::string format_duration(std::chrono::nanoseconds duration) {
  auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (total >= kSecond) return with_fraction(total / kSecond, total % kSecond, 9, "s");
  if (total >= 1'000'000) return with_fraction(total / 1'000'000, total % 1'000'000, 6, "ms");
  if (total >= 1'000) return with_fraction(total / 1'000, total % 1'000, 3, "\u00b5s");
  return std::to_string(total) + "ns";
}

}  // namespace tarnwick::common
