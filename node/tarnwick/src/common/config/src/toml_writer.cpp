#include "tarnwick/config/toml_writer.hpp"

#include <cmath>

#include "velmora/base/float_text.hpp"
#include "velmora/base/quoted_text.hpp"

namespace tarnwick::config {
namespace {

bool is_section_array(const TomlItem& item) {
  if (item.kind != TomlItem::Kind::Array || item.array.empty()) return false;
  for (const auto& element : item.array) {
    if (element.kind != TomlItem::Kind::Table) return false;
  }
  return true;
}

bool is_section(const TomlItem& item) { return item.kind == TomlItem::Kind::Table || is_section_array(item); }

// TOML spells a NaN "nan"; every other value has the shortest text that reads back the same.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  return velmora::format_float(value, velmora::FloatForm::Compact);
}

std::string inline_value(const TomlItem& item);

std::string inline_table(const TomlItem& item) {
  if (item.table.empty()) return "{}";
  std::string out = "{ ";
  for (std::size_t i = 0; i < item.table.size(); ++i) {
    if (i > 0) out += ", ";
    out += velmora::toml_key(item.table[i].first) + " = " + inline_value(item.table[i].second);
  }
  return out + " }";
}

std::string inline_value(const TomlItem& item) {
  switch (item.kind) {
    case TomlItem::Kind::String: return velmora::toml_basic_string(item.text);
    case TomlItem::Kind::Integer: return std::to_string(item.integer);
    case TomlItem::Kind::Float: return float_text(item.floating);
    case TomlItem::Kind::Boolean: return item.boolean ? "true" : "false";
    case TomlItem::Kind::Datetime: return item.text;
    case TomlItem::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < item.array.size(); ++i) {
        if (i > 0) out += ", ";
        out += inline_value(item.array[i]);
      }
      return out + "]";
    }
    case TomlItem::Kind::Table: return inline_table(item);
  }
  return "";
}

std::string join_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? velmora::toml_key(key) : parent + "." + velmora::toml_key(key);
}

void write_table_body(const TomlItem& table, const std::string& path, std::string& out);

void write_section(const std::string& key, const TomlItem& item, const std::string& parent, std::string& out) {
  std::string path = join_path(parent, key);
  if (item.kind == TomlItem::Kind::Table) {
    bool has_plain = false;
    for (const auto& [k, v] : item.table) has_plain = has_plain || !is_section(v);
    if (has_plain || item.table.empty()) {
      if (!out.empty()) out += '\n';
      out += "[" + path + "]\n";
    }
    write_table_body(item, path, out);
    return;
  }
  for (const auto& element : item.array) {
    if (!out.empty()) out += '\n';
    out += "[[" + path + "]]\n";
    write_table_body(element, path, out);
  }
}

void write_table_body(const TomlItem& table, const std::string& path, std::string& out) {
  for (const auto& [key, value] : table.table) {
    if (!is_section(value)) out += velmora::toml_key(key) + " = " + inline_value(value) + "\n";
  }
  for (const auto& [key, value] : table.table) {
    if (is_section(value)) write_section(key, value, path, out);
  }
}

}  // namespace

TomlItem TomlItem::string(std::string value) {
  TomlItem item;
  item.kind = Kind::String;
  item.text = std::move(value);
  return item;
}

TomlItem TomlItem::integer_value(std::int64_t value) {
  TomlItem item;
  item.kind = Kind::Integer;
  item.integer = value;
  return item;
}

TomlItem TomlItem::float_value(double value) {
  TomlItem item;
  item.kind = Kind::Float;
  item.floating = value;
  return item;
}

TomlItem TomlItem::boolean_value(bool value) {
  TomlItem item;
  item.kind = Kind::Boolean;
  item.boolean = value;
  return item;
}

TomlItem TomlItem::datetime(std::string toml_text) {
  TomlItem item;
  item.kind = Kind::Datetime;
  item.text = std::move(toml_text);
  return item;
}

TomlItem TomlItem::string_array(const std::vector<std::string>& values) {
  TomlItem item = empty_array();
  for (const auto& value : values) item.array.push_back(string(value));
  return item;
}

TomlItem& TomlItem::add(std::string key, TomlItem value) {
  table.emplace_back(std::move(key), std::move(value));
  return table.back().second;
}

TomlItem& TomlItem::push(TomlItem value) {
  array.push_back(std::move(value));
  return array.back();
}

std::string write_toml_document(const TomlItem& root) {
  std::string out;
  write_table_body(root, "", out);
  return out;
}

}  // namespace tarnwick::config
