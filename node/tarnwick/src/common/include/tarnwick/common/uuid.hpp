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
#include "velmora/base/uuid.hpp"

namespace tarnwick::common {

// The parser's faults, with the messages of the configuration and RPC errors that carry them.
using UuidParseError = velmora::UuidParseError;

struct Uuid {
  velmora::UuidBytes bytes{};

  static velmora::Result<Uuid, UuidParseError> parse(std::string_view text);
  // A random version-4 UUID (RFC 4122 variant) from the operating system's random source.
  static Uuid new_v4();

  int version() const { return bytes[6] >> 4; }
  auto operator<=>(const Uuid&) const = default;
};

std::string to_string(const Uuid& uuid);

}  // namespace tarnwick::common
