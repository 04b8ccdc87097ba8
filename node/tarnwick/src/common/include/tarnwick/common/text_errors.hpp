#pragma once
// Typed errors of text conversions that error values carry as their source: invalid UTF-8 and integer parsing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace tarnwick::common {

// Invalid UTF-8: the length of the valid prefix, and the length of the bad sequence (none when the input ends
// inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

// Invalid UTF-8 in an owned byte buffer, which the error keeps.
struct FromUtf8Error {
  std::vector<std::uint8_t> bytes;
  Utf8Error error;
  std::string message() const { return error.message(); }
};

// Checks that `bytes` is UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
velmora::Result<void, Utf8Error> validate_utf8(std::string_view bytes);

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

struct IntParseError {
  IntErrorKind kind = IntErrorKind::Empty;
  std::string message() const;
  bool operator==(const IntParseError&) const = default;
};

}  // namespace tarnwick::common
