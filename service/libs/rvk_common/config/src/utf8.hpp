#pragma once
// UTF-8 checks of the configuration library (internal).

#include <cstdint>
#include <string>
#include <string_view>

namespace rvk::detail {

bool is_valid_utf8(std::string_view text);
// The number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
// Bytes as text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace rvk::detail
