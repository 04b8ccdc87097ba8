/*
 * Appends text in double quotes with control characters escaped, in one pass over the bytes. Other
 * bytes, ill-formed UTF-8 included, are copied unchanged.
 */
#include "velmora/base/debug_quote.hpp"

#include "velmora/base/hex.hpp"

namespace velmora {
namespace {

void append_code_escape(std::string& out, unsigned code) {
  out += "\\u{";
  if (code >= 16) out.push_back(hex_digit(code >> 4));
  out.push_back(hex_digit(code));
  out.push_back('}');
}

}  // namespace

void append_quote_debug(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_code_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          // C2 80..C2 9F is U+0080..U+009F, the C1 controls.
          append_code_escape(out, static_cast<unsigned char>(text[i + 1]));
          // The second byte equals the code point (C2 85 is U+0085); skipping it keeps it from
          // being copied raw after its escape.
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace velmora
