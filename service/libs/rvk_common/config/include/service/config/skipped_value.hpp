#pragma once
// A value of a configuration file that its record's reading rules passed over: of the wrong type for its field,
// or an entry of a table or a list that is. The record is read without it; the load step logs each one with the
// file's name, so that a user learns which line was not taken.

#include <cstddef>
#include <string>
#include <vector>

namespace service::config {

struct SkippedValue {
  std::size_t line = 0;  // the line of the value's key in the file
  std::string key;       // the key as a path from the top of the file: "options.direct-server", "fav[2]"
  std::string reason;    // what the rule wanted: "not a string"
  bool operator==(const SkippedValue&) const = default;
};
using SkippedValues = std::vector<SkippedValue>;

}  // namespace service::config
