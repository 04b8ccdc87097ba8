#pragma once
// Lossy UTF-8 of the configuration library (internal); the strict checks are velmora/utf8.hpp.

#include <string>
#include <string_view>

namespace service::config::detail {

// Bytes as text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace service::config::detail
