#pragma once
// Hex digits: one digit of a nibble, bytes as digit pairs, and back. Header-only.
//
// Writers choose the case of the letters (formats differ: digests and key texts are lower case, percent-escapes and
// TOML's \u00XX upper). Readers take either case unless they name one: some formats only ever hold one case and
// refuse the other, so that each value has a single text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/bytes.hpp"

namespace velmora {

enum class HexCase { Lower, Upper };

// The digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value, HexCase letters = HexCase::Lower) {
  constexpr std::string_view lower = "0123456789abcdef";
  constexpr std::string_view upper = "0123456789ABCDEF";
  return (letters == HexCase::Lower ? lower : upper)[value & 15];
}

// The value of one hex digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of one hex digit whose letters are in the case `only`, or -1 (a letter of the other case included).
constexpr int hex_value(char c, HexCase only) {
  if (c >= '0' && c <= '9') return c - '0';
  const char first = only == HexCase::Lower ? 'a' : 'A';
  if (c >= first && c <= first + 5) return c - first + 10;
  return -1;
}

// Appends the two digits of `byte`, high nibble first.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Lower) {
  out.push_back(hex_digit(byte >> 4, letters));
  out.push_back(hex_digit(byte, letters));
}

// Two digits a byte; `separator` (if any) between the pairs ("08 01 20 02", "AB:CD:EF").
inline std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower,
                          std::string_view separator = {}) {
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    append_hex(out, bytes[i], letters);
  }
  return out;
}

inline std::string to_hex(std::string_view bytes, HexCase letters = HexCase::Lower, std::string_view separator = {}) {
  return to_hex(bytes_of(bytes), letters, separator);
}

// The bytes of an even number of hex digits of either case, nothing else between or around them; none otherwise.
inline std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace velmora
