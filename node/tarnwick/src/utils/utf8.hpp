#pragma once
// UTF-8 to code points, for code that must count or filter characters rather than bytes (the way back is
// velmora::append_utf8).

#include <string>
#include <string_view>

namespace tarnwick::utils {

// Decodes UTF-8; every invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

}  // namespace tarnwick::utils
