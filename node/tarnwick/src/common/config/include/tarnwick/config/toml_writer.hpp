#pragma once
// Our own TOML writer, which keeps the order in which keys were added (the TOML library's tables sort theirs).
//
// Layout of a document: in every table the plain values come first in their order, then each table and each
// array of tables as a section ("[a.b]" / "[[a.b]]") in their order. An array whose elements are all tables, and
// that is not empty, becomes an array-of-tables section; every other array is written inline, tables in it as
// inline tables. A table with no plain values is written without a header of its own unless it is empty, in which
// case its header stands alone.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::config {

struct TomlItem {
  enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };

  // Declared here and defaulted below the class: a recursive member std::pair<std::string, TomlItem> needs the
  // default constructor to be user-provided for clang 14 to complete the pair.
  TomlItem();

  Kind kind = Kind::Table;
  std::string text;  // String, and Datetime as its TOML text
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<TomlItem> array;
  std::vector<std::pair<std::string, TomlItem>> table;

  static TomlItem string(std::string value);
  static TomlItem integer_value(std::int64_t value);
  static TomlItem float_value(double value);
  static TomlItem boolean_value(bool value);
  static TomlItem datetime(std::string toml_text);
  static TomlItem empty_array() { TomlItem item; item.kind = Kind::Array; return item; }
  static TomlItem empty_table() { return TomlItem(); }
  static TomlItem string_array(const std::vector<std::string>& values);

  // Appends a key to a table (the caller keeps keys unique) or an element to an array.
  TomlItem& add(std::string key, TomlItem value);
  TomlItem& push(TomlItem value);
};
inline TomlItem::TomlItem() = default;

// Writes a whole document from its root table.
std::string write_toml_document(const TomlItem& root);

}  // namespace tarnwick::config
