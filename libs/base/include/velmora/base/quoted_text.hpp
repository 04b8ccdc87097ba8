#pragma once
// Text written as a double-quoted string of JSON or a basic string of TOML, for the hand-written writers of the
// node, the service's configuration store and its IPC (they keep a fixed member order and byte-exact forms that
// their readers and peers compare). Header-only.
//
// Both forms use the short escapes \" \\ \b \t \n \f \r and \u00XX for the other C0 controls; every other byte,
// UTF-8 included, is copied as it is. They differ in two details that their readers rely on: JSON writes the hex
// in lower case and leaves DEL (0x7F) alone; TOML writes upper case and escapes DEL, which it does not allow raw.

#include <string>
#include <string_view>

#include "velmora/base/hex.hpp"

namespace velmora {

namespace detail {

enum class QuoteStyle { Json, Toml };

inline void append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
  const bool toml = style == QuoteStyle::Toml;
  const HexCase letters = toml ? HexCase::Upper : HexCase::Lower;
  out.push_back('"');
  auto plain = [toml](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && !(toml && c == 0x7F); };
  for (std::size_t i = 0; i < text.size();) {
    // Runs of bytes that need no escape (most text) are copied at once.
    std::size_t end = i;
    while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i) {
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    const char ch = text[i++];
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || (toml && c == 0x7F)) {
          out += "\\u00";
          append_hex(out, c, letters);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace detail

// Appends `text` as a JSON string, quotes included.
inline void append_json_string(std::string& out, std::string_view text) {
  detail::append_quoted(out, text, detail::QuoteStyle::Json);
}

// `text` as a TOML basic string, quotes included.
inline std::string toml_basic_string(std::string_view text) {
  std::string out;
  detail::append_quoted(out, text, detail::QuoteStyle::Toml);
  return out;
}

// The characters of a bare TOML key: A-Z a-z 0-9 _ -.
inline bool is_toml_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A key as TOML writes it: bare when it is not empty and made of bare-key characters only, otherwise quoted.
inline std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (const char c : key) bare = bare && is_toml_bare_key_char(c);
  return bare ? std::string(key) : toml_basic_string(key);
}

}  // namespace velmora
