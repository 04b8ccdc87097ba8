#pragma once
// Instance identifiers: 16-byte UUIDs with their text forms.
//
// Read: 32 hex digits; the hyphenated 8-4-4-4-12 form; that form in braces; or after "urn:uuid:"; hex digits in
// either case. Written: hyphenated, lower case, 36 characters.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace tarnwick::common {

struct UuidParseError {
  enum class Kind { InvalidCharacter, GroupCount, GroupLength, SimpleLength };
  Kind kind = Kind::SimpleLength;
  std::string found_character;  // InvalidCharacter: the character as UTF-8
  std::size_t position = 0;     // InvalidCharacter: 1-based character position in the text
  std::size_t group = 0;        // GroupLength: 1-based group number
  std::size_t expected = 0;     // GroupLength: the group's length
  std::size_t found = 0;        // GroupCount / GroupLength / SimpleLength: what the text had

  // The parser's description of the fault, without the "UUID parsing failed: " prefix.
  std::string description() const;
  // "UUID parsing failed: " followed by the description.
  std::string message() const { return "UUID parsing failed: " + description(); }
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static velmora::Result<Uuid, UuidParseError> parse(std::string_view text);
  // A random version-4 UUID (RFC 4122 variant) from the operating system's random source.
  static Uuid new_v4();

  int version() const { return bytes[6] >> 4; }
  auto operator<=>(const Uuid&) const = default;
};

std::string to_string(const Uuid& uuid);

}  // namespace tarnwick::common
