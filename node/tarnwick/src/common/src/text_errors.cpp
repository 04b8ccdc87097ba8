#include "tarnwick/common/text_errors.hpp"

#include "tarnwick/utils/utf8.hpp"

namespace tarnwick::common {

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
    const utils::Utf8Step step = utils::next_utf8(bytes, i);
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
    const utils::Utf8Step step = utils::next_utf8(bytes, i);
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
