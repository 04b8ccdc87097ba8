#include "common/text_errors.hpp"

namespace tarnwick::common {
namespace {

// Length of the valid sequence starting at `i`, or the error length (0: the input ends inside the sequence).
struct Step {
  bool ok;
  std::size_t length;
};

Step utf8_step(std::string_view bytes, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char b0 = at(i);
  if (b0 < 0x80) return {true, 1};
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= bytes.size()) return {false, 0};
    unsigned char b = at(i + k);
    unsigned char lo = k == 1 ? low : 0x80;
    unsigned char hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {false, k};
  }
  return {true, width};
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

velmora::Result<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step step = utf8_step(bytes, i);
    if (!step.ok) {
      Utf8Error error{i, std::nullopt};
      if (step.length != 0) error.error_len = step.length;
      return velmora::err(error);
    }
    i += step.length;
  }
  return {};
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step step = utf8_step(bytes, i);
    if (step.ok) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      i += step.length == 0 ? bytes.size() - i : step.length;
    }
  }
  return out;
}

std::string IntParseError::message() const {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid integer";
}

}  // namespace tarnwick::common
