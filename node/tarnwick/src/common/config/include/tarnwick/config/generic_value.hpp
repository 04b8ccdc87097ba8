#pragma once
// The generic value of a configuration table kept as read (the [flags] table): null, boolean, number
// (non-negative integer, negative integer or finite float), text, list, or map whose keys are kept in ascending
// byte order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::config {

struct GenericValue {
  enum class Kind { Null, Boolean, Unsigned, Negative, Float, Text, List, Map };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: 0 and up
  std::int64_t negative_value = 0;   // Negative: below 0
  double float_value = 0;
  std::string text;
  std::vector<GenericValue> list;
  std::vector<std::pair<std::string, GenericValue>> map;  // sorted by key, no duplicates

  static GenericValue null() { return {}; }
  static GenericValue of_bool(bool value);
  static GenericValue of_int(std::int64_t value);  // Unsigned or Negative by sign
  static GenericValue of_unsigned(std::uint64_t value);
  static GenericValue of_float(double value);
  static GenericValue of_text(std::string value);

  // Inserts or replaces `key`, keeping the map sorted.
  void set(std::string key, GenericValue value);
  const GenericValue* find(std::string_view key) const;

  bool operator==(const GenericValue&) const = default;
};

using GenericTable = GenericValue;  // a value of kind Map

}  // namespace tarnwick::config
