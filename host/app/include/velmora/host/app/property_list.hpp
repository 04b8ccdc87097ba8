#pragma once
// Property lists, the key-value files of app bundles and launch agents: read in the XML and the binary form,
// written in the XML form. Reading is of outside input (a downloaded app's Info.plist, a file in the user's
// folder), so the reader checks every size and offset, refuses reference cycles and bounds the nesting depth.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::host {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
// Keys in the order they stand in the file.
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

// Seconds since 2001-01-01T00:00:00Z, the property lists' epoch.
struct PlistDate {
  double seconds = 0;
  bool operator==(const PlistDate&) const = default;
};
struct PlistData {
  std::string bytes;
  bool operator==(const PlistData&) const = default;
};

struct PlistValue {
  std::variant<bool, std::int64_t, double, std::string, PlistData, PlistDate, PlistArray, PlistDict> value;

  PlistValue() : value(false) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, PlistValue>>>
  PlistValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a value of any alternative converts
  PlistValue(const char* text) : value(std::string(text)) {}  // NOLINT

  const bool* as_bool() const { return std::get_if<bool>(&value); }
  const std::string* as_string() const { return std::get_if<std::string>(&value); }
  const PlistDict* as_dict() const { return std::get_if<PlistDict>(&value); }
  const PlistArray* as_array() const { return std::get_if<PlistArray>(&value); }
  // The value under `key` of a dictionary (the last one when a key repeats), or null.
  const PlistValue* find(std::string_view key) const;

  bool operator==(const PlistValue&) const = default;
};

// Reads either form (binary when the bytes start with "bplist00"); the error says what is wrong.
Result<PlistValue, std::string> parse_property_list(std::string_view bytes);
Result<PlistValue, std::string> parse_xml_property_list(std::string_view text);
Result<PlistValue, std::string> parse_binary_property_list(std::string_view bytes);

// The XML form with the standard header, tabs for indentation. Fails only on a date or real that has no
// finite value.
Result<std::string, std::string> write_xml_property_list(const PlistValue& root);

}  // namespace velmora::host
