#pragma once
// The field rules by which a configuration file becomes a record (internal). A value that fails its rule gives
// the field its default; only a field given twice rejects the whole text.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/bytes.hpp"
#include "service/config/toml.hpp"

namespace service::config::detail {

// A field met for the second time while the table's keys are read in document order: its name and the place of
// that second entry among the table's entries.
struct RepeatedField {
  std::string_view name;
  std::size_t position = 0;
};
std::optional<RepeatedField> first_repeated_field(const toml::Table& table,
                                                  std::initializer_list<std::string_view> names);

// "duplicate field `name`" for the first of the names met a second time in document order.
std::optional<std::string> find_duplicate_field(const toml::Table& table, std::initializer_list<std::string_view> names);

std::optional<std::string> text_rule(const toml::Value& value);
std::optional<bool> bool_rule(const toml::Value& value);
std::optional<std::int32_t> i32_rule(const toml::Value& value);
std::optional<velmora::Bytes> bytes_rule(const toml::Value& value);

// Reads a field with its rule; the default when the key is absent or the rule fails.
template <class T, class Rule>
T read_field(const toml::Table& table, std::string_view key, Rule&& rule, T fallback = T{}) {
  const toml::Value* value = table.find_last(key);
  if (!value) return fallback;
  auto read = rule(*value);
  return read ? std::move(*read) : fallback;
}

// A map under the key: a table whose every value passes the rule (a repeated key keeps its later value);
// empty when any value fails or the value is no table.
template <class V, class Rule>
std::map<std::string, V> read_map(const toml::Table& table, std::string_view key, Rule&& rule) {
  const toml::Value* value = table.find_last(key);
  if (!value) return {};
  const toml::Table* inner = value->as_table();
  if (!inner) return {};
  std::map<std::string, V> result;
  for (const auto& entry : inner->entries) {
    auto read = rule(entry.value);
    if (!read) return {};
    result[entry.key] = std::move(*read);
  }
  return result;
}

// A list under the key whose every element passes the rule; empty when one fails.
template <class V, class Rule>
std::vector<V> read_list(const toml::Table& table, std::string_view key, Rule&& rule) {
  const toml::Value* value = table.find_last(key);
  if (!value) return {};
  const toml::Array* array = value->as_array();
  if (!array) return {};
  std::vector<V> result;
  for (const auto& element : *array) {
    auto read = rule(element);
    if (!read) return {};
    result.push_back(std::move(*read));
  }
  return result;
}

}  // namespace service::config::detail
