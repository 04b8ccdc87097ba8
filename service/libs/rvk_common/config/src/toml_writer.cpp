#include <cstdio>

#include "rvk/config/toml.hpp"

namespace rvk::toml {

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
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
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04X", c);
          out += escaped;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string quote_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) bare = bare && is_bare_key_char(c);
  return bare ? std::string(key) : basic_string(key);
}

std::string quote_string(std::string_view text) {
  // A literal string holds no single quote and no control character other than tab.
  bool literal = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\'' || (c < 0x20 && c != '\t') || c == 0x7F) {
      literal = false;
      break;
    }
  }
  if (literal) return "'" + std::string(text) + "'";
  return basic_string(text);
}

void Writer::string(std::string_view key, std::string_view value) {
  text_ += quote_key(key) + " = " + quote_string(value) + "\n";
}

void Writer::integer(std::string_view key, std::int64_t value) {
  text_ += quote_key(key) + " = " + std::to_string(value) + "\n";
}

void Writer::boolean(std::string_view key, bool value) {
  text_ += quote_key(key) + (value ? " = true\n" : " = false\n");
}

void Writer::integer_array(std::string_view key, const std::vector<std::int64_t>& values) {
  text_ += quote_key(key) + " = [";
  if (!values.empty()) {
    text_ += "\n";
    for (auto v : values) text_ += "    " + std::to_string(v) + ",\n";
  }
  text_ += "]\n";
}

void Writer::string_array(std::string_view key, const std::vector<std::string>& values) {
  text_ += quote_key(key) + " = [";
  if (!values.empty()) {
    text_ += "\n";
    for (const auto& v : values) text_ += "    " + quote_string(v) + ",\n";
  }
  text_ += "]\n";
}

void Writer::byte_arrays(std::string_view key, const std::vector<std::vector<std::uint8_t>>& arrays) {
  text_ += quote_key(key) + " = [";
  if (!arrays.empty()) {
    text_ += "\n";
    for (const auto& bytes : arrays) {
      text_ += "    [";
      if (!bytes.empty()) {
        text_ += "\n";
        for (auto b : bytes) text_ += "        " + std::to_string(b) + ",\n";
        text_ += "    ";
      }
      text_ += "],\n";
    }
  }
  text_ += "]\n";
}

void Writer::section(std::string_view name) {
  if (!text_.empty()) text_ += "\n";
  text_ += "[" + quote_key(name) + "]\n";
}

}  // namespace rvk::toml
