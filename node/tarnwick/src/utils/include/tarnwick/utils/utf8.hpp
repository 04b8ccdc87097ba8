#pragma once
// UTF-8 to code points, for code that must count or filter characters rather than bytes (the way back is
// velmora::append_utf8), and the one decoding step that the node's UTF-8 checks and lossy conversions share.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::utils {

// What the bytes at one position hold. A well-formed sequence (no overlong form, no surrogate, nothing above
// U+10FFFF) gives its code point and length. An ill-formed one gives the length of its maximal subpart: the lead
// byte and the continuation bytes that could still have completed it (at least 1), which is what one U+FFFD
// replaces; the length is 0 when the input ends inside a sequence that was well-formed so far.
struct Utf8Step {
  bool ok = false;
  std::size_t length = 0;
  char32_t code_point = 0;  // when ok
};

// The step at byte `i`, which must be below bytes.size().
Utf8Step next_utf8(std::string_view bytes, std::size_t i);

// Decodes UTF-8; every maximal ill-formed subpart becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

}  // namespace tarnwick::utils
