#pragma once
// Reading configuration values out of parsed TOML (toml++ nodes), with the node's fixed refusal texts.
//
// Every reader takes the node and the dotted key path of the value it reads and returns the value or a
// `DecodeFailure`: the value-level message plus where it happened. The loader turns the first failure into a
// `TomlError` that shows the line and column with the offending line and carets under the value.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/config/toml_library.hpp"

#include "tarnwick/config/generic_value.hpp"
#include "velmora/base/result.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/socket_addr.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::config {

struct DecodeFailure {
  std::string message;
  toml::source_region where;  // begin.line 0 when the position is unknown
  std::string path;           // dotted key path of the value being decoded
};

template <class T>
using Decoded = velmora::Result<T, DecodeFailure>;

DecodeFailure failure_at(const toml::node& node, std::string message, std::string path);

// The `line`-th line (from 1) of `text`, without its line break (and a carriage return before it); empty past
// the last line.
std::string text_line(std::string_view text, std::size_t line);

// The error of the TOML reader as a whole: a syntax fault of the text, or the first value a decoder refused.
// message() is the full report:
//   TOML parse error at line 3, column 7
//     |
//   3 | mtu = "big"
//     |       ^^^^^
//   invalid type: string "big", expected u32
// or, when no position is known, the message followed by a line "in `path`".
struct TomlError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string source_line;
  std::size_t caret_count = 1;
  std::string reason;
  std::string path;

  // `text` is the document shown in the excerpt (with secrets already masked).
  static TomlError from_region(std::string_view text, const toml::source_region& where, std::string reason,
                               std::string path);
  std::string message() const;
};

// toml++ reports a key defined a second time at the start of that second definition's value ("a = 2" points at
// the "2"); the fault is the key, so this gives the region of the key before the "=" on that line, a dotted or
// quoted key included. Any other report, or a line where no key stands before an "=", keeps `where`.
toml::source_region redefined_key_region(std::string_view text, std::string_view description,
                                         const toml::source_region& where);

// ---- description of a found value ----------------------------------------------------------------------------

// string "x", integer `5`, floating point `1.5`, boolean `true`, sequence, map, datetime.
std::string describe_found(const toml::node& node);
DecodeFailure type_failure(const toml::node& node, std::string_view expected, std::string path);

std::string child_path(const std::string& parent, std::string_view key);
std::string index_path(const std::string& parent, std::size_t index);

// The entries of a table in the order they appear in the text (toml++ keeps them sorted by key).
std::vector<std::pair<std::string, const toml::node*>> entries_in_text_order(const toml::table& table);

// ---- keys the readers skip ------------------------------------------------------------------------------------

// A key that no reader knows, skipped with its value: its dotted path and the line (from 1) the key stands on.
struct SkippedKey {
  std::string path;
  std::size_t line = 0;
};

// Collects the keys that the readers of this thread skip for as long as it lives (the innermost one, when several
// are open). Loading opens one around its decoding so that a misspelt key can be named to the user instead of
// vanishing; readers used without one skip silently.
class SkippedKeyRecorder {
 public:
  SkippedKeyRecorder();
  ~SkippedKeyRecorder();
  SkippedKeyRecorder(const SkippedKeyRecorder&) = delete;
  SkippedKeyRecorder& operator=(const SkippedKeyRecorder&) = delete;

  std::vector<SkippedKey> take() { return std::move(keys_); }
  // Tells this thread's open recorder, if any, that `key` of the table at `parent` was skipped.
  static void report(const std::string& parent, const toml::key& key);

 private:
  SkippedKeyRecorder* outer_;
  std::vector<SkippedKey> keys_;
};

// ---- value readers -------------------------------------------------------------------------------------------

Decoded<std::string> read_text(const toml::node& node, const std::string& path);
Decoded<bool> read_boolean(const toml::node& node, const std::string& path);
// An array of strings: "a sequence" for the list, "a string" for an element.
Decoded<std::vector<std::string>> read_text_list(const toml::node& node, const std::string& path);
Decoded<velmora::net::SocketAddr> read_socket_addr(const toml::node& node, const std::string& path);
Decoded<velmora::net::Ipv4Network> read_ipv4_network(const toml::node& node, const std::string& path);
// An absolute URL; a refusal reads as the reason, ": " and the text in double quotes.
Decoded<velmora::net::Url> read_url(const toml::node& node, const std::string& path);
Decoded<std::vector<velmora::net::Url>> read_url_list(const toml::node& node, const std::string& path);
// A table or inline table as a generic map; "a map" otherwise.
Decoded<GenericValue> read_generic_table(const toml::node& node, const std::string& path);
GenericValue to_generic(const toml::node& node);

// Reads each element of an array (or of an array of tables) with `read_element`; "a sequence" otherwise.
template <class T>
Decoded<std::vector<T>> read_list(const toml::node& node, const std::string& path,
                                  const std::function<Decoded<T>(const toml::node&, const std::string&)>& element) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return velmora::err(type_failure(node, "a sequence", path));
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    VELMORA_TRY(T value, element((*array)[i], index_path(path, i)));
    out.push_back(std::move(value));
  }
  return out;
}

// ---- records given as a table or as an array of their values -------------------------------------------------

struct RecordField {
  std::string_view name;
  bool required = true;
  // Reads the field's value into the record being built.
  std::function<Decoded<void>(const toml::node&, const std::string&)> read;
};

struct RecordRules {
  std::string_view record_name;  // "PortForwardConfig": expected kind "struct PortForwardConfig"
  // The fewest values an array form must hold ("struct X with N elements" below that); values beyond the
  // fields are ignored.
  std::size_t min_array_length = 0;
  // Table form: fail when a required field is missing (checked in field order after all keys are read).
  bool check_required = true;
};

// Reads a record from a table (unknown keys skipped and reported to the open SkippedKeyRecorder, keys read in text
// order) or from an array of its values in
// field order. Anything else fails with "invalid type: ..., expected struct <name>".
Decoded<void> read_record(const toml::node& node, const std::string& path, const std::vector<RecordField>& fields,
                          const RecordRules& rules);

}  // namespace tarnwick::config
