#pragma once
// A dynamic error whose message is a fixed context ("encrypt failed") and whose cause is a text.

#include <string>

#include "tarnwick/common/error.hpp"
#include "tarnwick/common/error_enums.hpp"

namespace tarnwick::peers {

struct TextCause {
  std::string text;
  std::string message() const { return text; }
};

inline common::CommonError context_error(std::string cause, common::StaticText context) {
  return common::CommonError::DynamicError{common::Error::wrap(TextCause{std::move(cause)}, context)};
}

inline common::CommonError text_error(std::string text) {
  return common::CommonError::DynamicError{common::Error::from_text(std::move(text))};
}

}  // namespace tarnwick::peers
