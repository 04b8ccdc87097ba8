/*
 * Turns UTF-8 and integer parsing failures into error values whose message() gives readable text.
 */
#include "tarnwick/common/text_errors.hpp"

#include "velmora/base/utf8.hpp"

namespace tarnwick::common {

std::string Utf8Error::message() const {
  // Without a length the sequence is reported as incomplete rather than invalid, and only the
  // index is given.
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

velmora::Result<void, Utf8Error> validate_utf8(std::string_view bytes) {
  const auto fault = velmora::first_utf8_fault(bytes);
  // No fault means success, returned as an empty result.
  if (!fault) return {};
  return velmora::err(Utf8Error{fault->valid_up_to, fault->error_len});
}

std::string IntParseError::message() const {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  // Reached only if kind holds none of the four values above, as each case returns.
  return "invalid integer";
}

}  // namespace tarnwick::common
