#pragma once
// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" filling the last group), written on one line.
//
// Decoding reads one of two forms:
// - Canonical (signatures, keys, sealed texts, every wire value): the length is a multiple of four, "=" appears
//   only as the filling of the last group (one or two of them, exactly as many as the group needs), and the bits a
//   short last group leaves unused are zero. Each byte string has exactly one such text.
// - PropertyList (the content of a property list's <data>): writers wrap long lines and indent them, so space, tab,
//   line feed and carriage return are skipped wherever they stand; the "=" filling is optional (at most two, and
//   nothing but white space after them); a last group too short for a byte, and the bits it leaves over, are
//   dropped.
// Every other text is refused with the reason.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace velmora {

struct Base64Error {
  enum class Kind { InvalidLength, InvalidByte, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidLength;
  std::size_t offset = 0;  // InvalidByte / InvalidLastSymbol: where
  std::uint8_t byte = 0;   // InvalidByte / InvalidLastSymbol: what

  // "Invalid input length.", "Invalid byte 36, offset 3.", "Invalid last symbol 67, offset 42.", "Invalid padding"
  // (the property-list form refuses with InvalidByte and InvalidPadding only)
  std::string message() const;
};

enum class Base64Form { Canonical, PropertyList };

std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                             Base64Form form = Base64Form::Canonical);

}  // namespace velmora
