#include "velmora/base/decode_messages.hpp"

#include "velmora/base/debug_quote.hpp"

namespace velmora {
namespace {

void append_ticked(std::string& out, std::string_view name) {
  out += '`';
  out += name;
  out += '`';
}

template <class Name>
std::string unknown_variant_text(std::string_view variant, std::span<const Name> expected) {
  std::string out = "unknown variant ";
  append_ticked(out, variant);
  if (expected.empty()) return out + ", there are no variants";
  out += ", expected ";
  if (expected.size() == 1) {
    append_ticked(out, expected[0]);
  } else if (expected.size() == 2) {
    append_ticked(out, expected[0]);
    out += " or ";
    append_ticked(out, expected[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) out += ", ";
      append_ticked(out, expected[i]);
    }
  }
  return out;
}

}  // namespace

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

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return unknown_variant_text(variant, expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string> expected) {
  return unknown_variant_text(variant, expected);
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string found_string(std::string_view value) { return "string " + quote_debug(value); }
std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_float(double value, FloatForm form) { return "floating point `" + format_float(value, form) + "`"; }

}  // namespace velmora
