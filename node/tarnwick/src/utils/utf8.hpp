#pragma once
// UTF-8 to code points and back, for code that must count or filter characters rather than bytes.

#include <string>
#include <string_view>

namespace tarnwick::utils {

// Decodes UTF-8; every invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

}  // namespace tarnwick::utils
