#include "service/config/toml.hpp"
#include "velmora/base/quoted_text.hpp"

namespace service::config::toml {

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
  return velmora::toml_basic_string(text);
}

void Writer::string(std::string_view key, std::string_view value) {
  text_ += velmora::toml_key(key) + " = " + quote_string(value) + "\n";
}

void Writer::integer(std::string_view key, std::int64_t value) {
  text_ += velmora::toml_key(key) + " = " + std::to_string(value) + "\n";
}

void Writer::boolean(std::string_view key, bool value) {
  text_ += velmora::toml_key(key) + (value ? " = true\n" : " = false\n");
}

void Writer::integer_array(std::string_view key, const std::vector<std::int64_t>& values) {
  text_ += velmora::toml_key(key) + " = [";
  if (!values.empty()) {
    text_ += "\n";
    for (auto v : values) text_ += "    " + std::to_string(v) + ",\n";
  }
  text_ += "]\n";
}

void Writer::string_array(std::string_view key, const std::vector<std::string>& values) {
  text_ += velmora::toml_key(key) + " = [";
  if (!values.empty()) {
    text_ += "\n";
    for (const auto& v : values) text_ += "    " + quote_string(v) + ",\n";
  }
  text_ += "]\n";
}

void Writer::byte_arrays(std::string_view key, const std::vector<std::vector<std::uint8_t>>& arrays) {
  text_ += velmora::toml_key(key) + " = [";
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
  text_ += "[" + velmora::toml_key(name) + "]\n";
}

}  // namespace service::config::toml
