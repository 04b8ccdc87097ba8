#include "tarnwick/config/toml_reader.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "velmora/base/debug_quote.hpp"
#include "velmora/base/decode_messages.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::config {
namespace {

thread_local SkippedKeyRecorder* t_skipped_keys = nullptr;

std::string datetime_text(const toml::node& node) {
  std::ostringstream out;
  if (const auto* v = node.as_date()) out << v->get();
  if (const auto* v = node.as_time()) out << v->get();
  if (const auto* v = node.as_date_time()) out << v->get();
  return out.str();
}

}  // namespace

std::string text_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t current = 1; current < line; ++current) {
    std::size_t next = text.find('\n', start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view out = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return std::string(out);
}

SkippedKeyRecorder::SkippedKeyRecorder() : outer_(t_skipped_keys) { t_skipped_keys = this; }

SkippedKeyRecorder::~SkippedKeyRecorder() { t_skipped_keys = outer_; }

void SkippedKeyRecorder::report(const std::string& parent, const toml::key& key) {
  if (t_skipped_keys == nullptr) return;
  t_skipped_keys->keys_.push_back(SkippedKey{child_path(parent, key.str()), key.source().begin.line});
}

DecodeFailure failure_at(const toml::node& node, std::string message, std::string path) {
  return DecodeFailure{std::move(message), node.source(), std::move(path)};
}

TomlError TomlError::from_region(std::string_view text, const toml::source_region& where, std::string reason,
                                 std::string path) {
  TomlError error;
  error.reason = std::move(reason);
  error.path = std::move(path);
  if (where.begin.line == 0) return error;
  error.line = where.begin.line;
  error.column = where.begin.column;
  error.source_line = text_line(text, error.line);
  std::size_t line_width = velmora::utf8_length(error.source_line);
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    error.caret_count = where.end.column - where.begin.column;
  } else if (where.end.line > where.begin.line && line_width + 1 > error.column) {
    error.caret_count = line_width + 1 - error.column;
  }
  if (error.caret_count == 0) error.caret_count = 1;
  return error;
}

std::string TomlError::message() const {
  if (line == 0) {
    std::string out = reason + "\n";
    if (!path.empty()) out += "in `" + path + "`\n";
    return out;
  }
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + source_line + "\n";
  out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + std::string(caret_count, '^') + "\n";
  out += reason + "\n";
  return out;
}

toml::source_region redefined_key_region(std::string_view text, std::string_view description,
                                         const toml::source_region& where) {
  if (!description.starts_with("Error while parsing key-value pair: cannot redefine existing")) return where;
  if (where.begin.line == 0 || where.begin.column < 2) return where;
  const std::u32string line = velmora::decode_utf8(text_line(text, where.begin.line));
  const auto at = [&](long i) { return line[static_cast<std::size_t>(i)]; };
  const auto blank = [&](long i) { return at(i) == U' ' || at(i) == U'\t'; };
  const auto bare = [&](long i) {
    const char32_t c = at(i);
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
  };
  long i = std::min(static_cast<long>(where.begin.column) - 2, static_cast<long>(line.size()) - 1);
  while (i >= 0 && blank(i)) --i;
  if (i < 0 || at(i) != U'=') return where;
  --i;
  while (i >= 0 && blank(i)) --i;
  if (i < 0) return where;
  const long key_end = i;
  long key_start = i;
  // Segments from the last to the first: bare, or quoted (a basic string's escaped quote does not close it).
  while (true) {
    if (at(i) == U'"' || at(i) == U'\'') {
      const char32_t quote = at(i);
      long open = i - 1;
      for (; open >= 0; --open) {
        if (at(open) != quote) continue;
        long backslashes = 0;
        while (quote == U'"' && open - 1 - backslashes >= 0 && at(open - 1 - backslashes) == U'\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      if (open < 0) return where;
      key_start = open;
      i = open - 1;
    } else if (bare(i)) {
      while (i >= 0 && bare(i)) --i;
      key_start = i + 1;
    } else {
      return where;
    }
    long dot = i;
    while (dot >= 0 && blank(dot)) --dot;
    if (dot < 0 || at(dot) != U'.') break;
    i = dot - 1;
    while (i >= 0 && blank(i)) --i;
    if (i < 0) return where;
  }
  toml::source_region key = where;
  key.begin.column = static_cast<toml::source_index>(key_start + 1);
  key.end.line = where.begin.line;
  key.end.column = static_cast<toml::source_index>(key_end + 2);
  return key;
}

std::string describe_found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return velmora::found_string(node.as_string()->get());
    case toml::node_type::integer: return velmora::found_integer(node.as_integer()->get());
    case toml::node_type::floating_point: return velmora::found_float(node.as_floating_point()->get());
    case toml::node_type::boolean: return velmora::found_boolean(node.as_boolean()->get());
    case toml::node_type::array: return std::string(velmora::kFoundSequence);
    case toml::node_type::table: return std::string(velmora::kFoundMap);
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return std::string(velmora::kFoundDatetime);
    case toml::node_type::none: break;
  }
  return "nothing";
}

DecodeFailure type_failure(const toml::node& node, std::string_view expected, std::string path) {
  return failure_at(node, velmora::invalid_type(describe_found(node), expected), std::move(path));
}

std::string child_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

std::string index_path(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

std::vector<std::pair<std::string, const toml::node*>> entries_in_text_order(const toml::table& table) {
  struct Entry {
    toml::source_position at;
    std::pair<std::string, const toml::node*> entry;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (auto&& [key, value] : table) entries.push_back({key.source().begin, {std::string(key.str()), &value}});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  std::vector<std::pair<std::string, const toml::node*>> sorted;
  sorted.reserve(entries.size());
  for (auto& e : entries) sorted.push_back(std::move(e.entry));
  return sorted;
}

Decoded<std::string> read_text(const toml::node& node, const std::string& path) {
  if (const auto* text = node.as_string()) return text->get();
  return velmora::err(type_failure(node, "a string", path));
}

Decoded<bool> read_boolean(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_boolean()) return value->get();
  return velmora::err(type_failure(node, "a boolean", path));
}

Decoded<std::vector<std::string>> read_text_list(const toml::node& node, const std::string& path) {
  return read_list<std::string>(node, path, read_text);
}

Decoded<velmora::net::SocketAddr> read_socket_addr(const toml::node& node, const std::string& path) {
  const auto* text = node.as_string();
  if (text == nullptr) return velmora::err(type_failure(node, "socket address", path));
  auto addr = velmora::net::parse_socket_addr(text->get());
  if (!addr) return velmora::err(failure_at(node, addr.error().message(), path));
  return *addr;
}

Decoded<velmora::net::Ipv4Network> read_ipv4_network(const toml::node& node, const std::string& path) {
  const auto* text = node.as_string();
  if (text == nullptr) return velmora::err(type_failure(node, "a string", path));
  auto network = velmora::net::parse_ipv4_network(text->get());
  if (!network) return velmora::err(failure_at(node, network.error().message(), path));
  return *network;
}

Decoded<velmora::net::Url> read_url(const toml::node& node, const std::string& path) {
  const auto* text = node.as_string();
  if (text == nullptr) return velmora::err(type_failure(node, "a string representing an URL", path));
  auto url = velmora::net::Url::parse(text->get());
  if (!url) {
    return velmora::err(
        failure_at(node, std::string(velmora::net::reason_text(url.error())) + ": " + velmora::quote_debug(text->get()),
                   path));
  }
  return *url;
}

Decoded<std::vector<velmora::net::Url>> read_url_list(const toml::node& node, const std::string& path) {
  return read_list<velmora::net::Url>(node, path, read_url);
}

GenericValue to_generic(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return GenericValue::of_text(node.as_string()->get());
    case toml::node_type::integer: return GenericValue::of_int(node.as_integer()->get());
    case toml::node_type::floating_point: {
      double value = node.as_floating_point()->get();
      // Infinite and not-a-number floats have no number form: they read as null.
      return std::isfinite(value) ? GenericValue::of_float(value) : GenericValue::null();
    }
    case toml::node_type::boolean: return GenericValue::of_bool(node.as_boolean()->get());
    case toml::node_type::array: {
      GenericValue list;
      list.kind = GenericValue::Kind::List;
      for (const auto& element : *node.as_array()) list.list.push_back(to_generic(element));
      return list;
    }
    case toml::node_type::table: {
      GenericValue map;
      map.kind = GenericValue::Kind::Map;
      for (auto&& [key, value] : *node.as_table()) map.set(std::string(key.str()), to_generic(value));
      return map;
    }
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      GenericValue map;
      map.kind = GenericValue::Kind::Map;
      map.set("$__toml_private_datetime", GenericValue::of_text(datetime_text(node)));
      return map;
    }
    case toml::node_type::none: break;
  }
  return GenericValue::null();
}

Decoded<GenericValue> read_generic_table(const toml::node& node, const std::string& path) {
  if (node.as_table() == nullptr) return velmora::err(type_failure(node, "a map", path));
  return to_generic(node);
}

Decoded<void> read_record(const toml::node& node, const std::string& path, const std::vector<RecordField>& fields,
                          const RecordRules& rules) {
  const std::string expected = "struct " + std::string(rules.record_name);
  if (const auto* array = node.as_array()) {
    if (array->size() < rules.min_array_length) {
      return velmora::err(failure_at(
          node,
          velmora::invalid_length(array->size(),
                                 velmora::struct_with_elements(rules.record_name, rules.min_array_length)),
          path));
    }
    for (std::size_t i = 0; i < fields.size() && i < array->size(); ++i) {
      VELMORA_TRY_VOID(fields[i].read((*array)[i], child_path(path, fields[i].name)));
    }
    return {};
  }
  const auto* table = node.as_table();
  if (table == nullptr) return velmora::err(type_failure(node, expected, path));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : entries_in_text_order(*table)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      VELMORA_TRY_VOID(fields[i].read(*value, child_path(path, key)));
      seen[i] = true;
    }
  }
  for (auto&& entry : *table) {
    const bool known = std::any_of(fields.begin(), fields.end(),
                                   [&](const RecordField& f) { return f.name == entry.first.str(); });
    if (!known) SkippedKeyRecorder::report(path, entry.first);
  }
  if (rules.check_required) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return velmora::err(failure_at(node, velmora::missing_field(fields[i].name), path));
      }
    }
  }
  return {};
}

}  // namespace tarnwick::config
