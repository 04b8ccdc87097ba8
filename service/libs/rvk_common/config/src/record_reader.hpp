#pragma once
// The field rules by which a configuration file becomes a record (internal). A value that fails its rule gives
// the field its default and is noted as skipped; an entry of a table or a list that fails is left out and noted,
// the others are kept; only a field given twice rejects the whole text.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/config/skipped_value.hpp"
#include "service/config/toml.hpp"
#include "velmora/base/bytes.hpp"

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

// What each rule wants, as the line of a skipped value says it.
inline constexpr std::string_view kWantsText = "not a string";
inline constexpr std::string_view kWantsBool = "not a boolean";
inline constexpr std::string_view kWantsI32 = "not an integer of 32 bits";
inline constexpr std::string_view kWantsTable = "not a table";
inline constexpr std::string_view kWantsArray = "not an array";

// `key` under `prefix` as the line of a skipped value names it: dotted, a key that is no bare key quoted.
std::string key_path(std::string_view prefix, std::string_view key);

// Reads the fields of one table of a file, noting every value it passes over in `skipped` (when given) with its
// line and its key under `prefix`.
class FieldReader {
 public:
  FieldReader(const toml::Table& table, SkippedValues* skipped, std::string prefix = {})
      : table_(table), skipped_(skipped), prefix_(std::move(prefix)) {}

  void skip(std::size_t line, std::string key, std::string_view reason) const {
    if (skipped_) skipped_->push_back(SkippedValue{line, std::move(key), std::string(reason)});
  }
  SkippedValues* skipped() const { return skipped_; }
  std::string path(std::string_view key) const { return key_path(prefix_, key); }

  // A field read with its rule; the fallback when the key is absent or the rule fails (noted as skipped).
  template <class T, class Rule>
  T field(std::string_view key, Rule&& rule, std::string_view wanted, T fallback = T{}) const {
    const toml::Entry* entry = table_.find_last_entry(key);
    if (!entry) return fallback;
    auto read = rule(entry->value);
    if (!read) {
      skip(entry->line, path(key), wanted);
      return fallback;
    }
    return std::move(*read);
  }

  // A map under the key: a table whose values pass the rule (a repeated key keeps its later value). An entry
  // whose value fails is left out and noted, so an earlier entry of its key stands; a value that is no table
  // gives the empty map.
  template <class V, class Rule>
  std::map<std::string, V> map(std::string_view key, Rule&& rule, std::string_view wanted) const {
    const toml::Entry* entry = table_.find_last_entry(key);
    if (!entry) return {};
    const toml::Table* inner = entry->value.as_table();
    if (!inner) {
      skip(entry->line, path(key), kWantsTable);
      return {};
    }
    const std::string prefix = path(key);
    std::map<std::string, V> result;
    for (const auto& item : inner->entries) {
      auto read = rule(item.value);
      if (!read) {
        skip(item.line, key_path(prefix, item.key), wanted);
        continue;
      }
      result[item.key] = std::move(*read);
    }
    return result;
  }

  // A list under the key: an array whose elements pass the rule; an element that fails is left out and noted.
  template <class V, class Rule>
  std::vector<V> list(std::string_view key, Rule&& rule, std::string_view wanted) const {
    const toml::Entry* entry = table_.find_last_entry(key);
    if (!entry) return {};
    const toml::Array* array = entry->value.as_array();
    if (!array) {
      skip(entry->line, path(key), kWantsArray);
      return {};
    }
    std::vector<V> result;
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto read = rule((*array)[i]);
      if (!read) {
        skip(entry->line, path(key) + "[" + std::to_string(i) + "]", wanted);
        continue;
      }
      result.push_back(std::move(*read));
    }
    return result;
  }

 private:
  const toml::Table& table_;
  SkippedValues* skipped_;
  std::string prefix_;
};

}  // namespace service::config::detail
