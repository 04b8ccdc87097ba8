#pragma once
// A TOML 1.0 reader that keeps every key/value line in document order, and the writer of our files.
//
// Why not a stock parser: the configuration files are read field by field, and a key repeated inside a map
// keeps its later value while a record field given twice rejects the file. Stock parsers refuse every repeated
// key. So this reader accepts a key repeated within one table as two entries and leaves the decision to the
// record's reader; everything else that TOML forbids (a table header given twice, extending an inline table or a
// static array, bad strings, numbers or date-times, ...) is rejected here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "velmora/base/result.hpp"

namespace service::config::toml {

struct Table;
struct Value;
using Array = std::vector<Value>;

struct DateTime {
  std::string text;  // as written
};

struct Value {
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, std::shared_ptr<Table>> data;
  bool table_array = false;  // an array made by [[header]] lines, which later [[header]] lines extend

  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Table* as_table() const {
    auto p = std::get_if<std::shared_ptr<Table>>(&data);
    return p ? p->get() : nullptr;
  }
};

struct Entry {
  std::string key;
  Value value;
  std::size_t line = 0;  // where the key stands in the document (1 for the first line); 0 when not parsed
};

struct Table {
  // How the table came to be; decides what may still add to it.
  enum class Origin { Implicit, Header, Dotted, Inline, ArrayElement };
  Origin origin = Origin::Implicit;
  std::vector<Entry> entries;  // document order; a key may occur more than once

  // Appends an entry and indexes it: a document's headers and dotted keys look their tables up once each, so
  // that a table of many sections is read in time linear in its size.
  Entry& add(Entry entry);

  // The number of entries with this key, and the last of them (its value, or the whole entry).
  std::size_t count(std::string_view key) const;
  const Entry* find_last_entry(std::string_view key) const;
  const Value* find_last(std::string_view key) const;
  Value* find_last(std::string_view key);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // The place in `entries` of the last entry of each key added with add(). Entries pushed onto `entries` directly
  // are not in it, and lookups then scan.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> last_of_key_;
  std::size_t indexed_ = 0;  // how many entries add() appended
};

// Parses a whole document (a leading byte-order mark is skipped). The message of a failure names the line.
velmora::Result<Table, std::string> parse(std::string_view text);

// Writing -----------------------------------------------------------------------------------------------------

// A text as a literal string when TOML allows one, else as a basic string with escapes.
std::string quote_string(std::string_view text);

// Builds a document in the pretty form: "key = value" lines, arrays spread over lines with a trailing comma,
// sections after the plain keys.
class Writer {
 public:
  void string(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void boolean(std::string_view key, bool value);
  void integer_array(std::string_view key, const std::vector<std::int64_t>& values);
  void string_array(std::string_view key, const std::vector<std::string>& values);
  void byte_arrays(std::string_view key, const std::vector<std::vector<std::uint8_t>>& arrays);
  // Starts the section [name]; the following keys belong to it.
  void section(std::string_view name);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace service::config::toml
