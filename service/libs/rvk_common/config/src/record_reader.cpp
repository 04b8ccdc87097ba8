#include "record_reader.hpp"

#include <algorithm>
#include <limits>

#include "velmora/base/decode_messages.hpp"
#include "velmora/base/quoted_text.hpp"

namespace service::config::detail {

std::optional<RepeatedField> first_repeated_field(const toml::Table& table,
                                                  std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const std::string_view key = table.entries[i].key;
    const auto name = std::find(names.begin(), names.end(), key);
    if (name == names.end()) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return RepeatedField{*name, i};
    seen.push_back(key);
  }
  return std::nullopt;
}

std::optional<std::string> find_duplicate_field(const toml::Table& table, std::initializer_list<std::string_view> names) {
  if (auto repeated = first_repeated_field(table, names)) return velmora::duplicate_field(repeated->name);
  return std::nullopt;
}

std::string key_path(std::string_view prefix, std::string_view key) {
  std::string part = velmora::toml_key(key);
  return prefix.empty() ? part : std::string(prefix) + "." + part;
}

std::optional<std::string> text_rule(const toml::Value& value) {
  if (auto s = value.as_string()) return *s;
  return std::nullopt;
}

std::optional<bool> bool_rule(const toml::Value& value) {
  if (auto b = value.as_bool()) return *b;
  return std::nullopt;
}

std::optional<std::int32_t> i32_rule(const toml::Value& value) {
  auto i = value.as_integer();
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*i);
}

std::optional<velmora::Bytes> bytes_rule(const toml::Value& value) {
  auto array = value.as_array();
  if (!array) return std::nullopt;
  velmora::Bytes bytes;
  bytes.reserve(array->size());
  for (const auto& element : *array) {
    auto i = element.as_integer();
    if (!i || *i < 0 || *i > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*i));
  }
  return bytes;
}

}  // namespace service::config::detail
