#pragma once
// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" filling the last group).
//
// Decoding is canonical: the length is a multiple of four, "=" appears only as the filling of the last group (one
// or two of them, exactly as many as the group needs), and the bits a short last group leaves unused are zero.
// Every other text is refused with the reason.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora {

struct Base64Error {
  enum class Kind { InvalidLength, InvalidByte, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidLength;
  std::size_t offset = 0;  // InvalidByte / InvalidLastSymbol: where
  std::uint8_t byte = 0;   // InvalidByte / InvalidLastSymbol: what

  // "Invalid input length.", "Invalid byte 36, offset 3.", "Invalid last symbol 67, offset 42.", "Invalid padding"
  std::string message() const;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace velmora
