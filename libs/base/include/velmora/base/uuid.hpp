#pragma once
// 16-byte UUIDs as text: the canonical form written, the usual forms read, and random version-4 values.
//
// Written: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, the bytes in their stored order.
// Read (UuidForms::Any): 32 hex digits; the hyphenated 8-4-4-4-12 form; that form in braces; or that form after
// "urn:uuid:"; hex digits of either case. UuidForms::Hyphenated reads the plain hyphenated form alone, for texts
// that only ever hold what the writer gives.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"

namespace velmora {

using UuidBytes = std::array<std::uint8_t, 16>;

enum class UuidForms { Any, Hyphenated };

struct UuidParseError {
  enum class Kind { InvalidCharacter, GroupCount, GroupLength, SimpleLength };
  Kind kind = Kind::SimpleLength;
  std::string found_character;  // InvalidCharacter: the character as UTF-8
  std::size_t position = 0;     // InvalidCharacter: 1-based character position in the text
  std::size_t group = 0;        // GroupLength: 1-based group number
  std::size_t expected = 0;     // GroupLength: the group's length
  std::size_t found = 0;        // GroupCount / GroupLength / SimpleLength: what the text had

  // The description of the fault, without the "UUID parsing failed: " prefix.
  std::string description() const;
  // "UUID parsing failed: " followed by the description.
  std::string message() const { return "UUID parsing failed: " + description(); }
};

std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

Result<UuidBytes, UuidParseError> parse_uuid(std::string_view text, UuidForms forms = UuidForms::Any);

// A random version-4 UUID (RFC 4122 variant) from the system's random source. Without that source no identifier
// can be made safely: the process ends.
UuidBytes random_uuid_v4();

}  // namespace velmora
