#pragma once
// The strict JSON reader and compact writer of the local IPC messages.
//
// The reader parses one whole JSON text into a `Value` tree that keeps object members in order, duplicates
// included, and the position after each value; the payload readers then check shapes on that tree. Errors read
// like "invalid type: integer `5`, expected a string at line 1 column 12". The writer emits compact JSON with the
// IPC escaping rules (velmora::append_json_string): `"` and `\` escaped, \b \f \n \r \t, other control
// characters as \u00xx (lower-case hex), everything else as its UTF-8 bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/result.hpp"

namespace service::ipc::json {

struct Position {
  uint32_t line = 1;
  uint32_t column = 0;
};

enum class ErrorKind {
  Syntax,
  MissingField,
  DuplicateField,
  UnknownVariant,
  InvalidType,
  InvalidValue,
  InvalidLength,
  TrailingCharacters,
  RecursionLimit,
  InvalidUtf8,
};

struct Error {
  ErrorKind kind;
  std::string message;  // the full text, position included
};

enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// One parsed JSON value. Non-negative integers are Unsigned (64 bits), negative ones Signed (64 bits); a number
// with a fraction or exponent, or an integer beyond 64 bits, is Float.
struct Value {
  // Declared here and defaulted below the class: a recursive member std::pair<std::string, Value> needs the
  // default constructor to be user-provided for clang 14 to complete the pair.
  Value();
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Value> items;                              // array elements
  std::vector<std::pair<std::string, Value>> members;    // object members in order, repeated names kept
  Position end;                                          // just after the value
};
inline Value::Value() = default;

// Parses exactly one JSON value with nothing but white space after it. Objects and arrays may nest 127 deep.
velmora::Result<Value, Error> parse(std::string_view text);

// ---- errors of the payload readers ----------------------------------------------------------------------------

std::string describe(const Value& v);  // "integer `5`", "string \"x\"", "map", ...
Error error_at(ErrorKind kind, std::string text, Position where);
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type_text(std::string_view found, std::string_view expected, Position where);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected, Position where);
Error missing_field(std::string_view name, Position where);
Error duplicate_field(std::string_view name, Position where);
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants, Position where);
Error trailing_characters(Position where);
Error syntax_error(std::string_view text, Position where);

// ---- writer ----------------------------------------------------------------------------------------------------

class Writer {
 public:
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Starts an object member: a comma unless it is the first, the name and a colon.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  void string(std::string_view v);
  // Shortest digits that read back to the same 32-bit value, always with a fraction or exponent; `null` when not
  // finite.
  void float32(float v);
  void bytes(std::span<const uint8_t> v);

 private:
  void before_value();
  void open(char c);
  void close(char c);

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// The float layout of `Writer::float32`, without the `null` case.
std::string format_float32(float v);

}  // namespace service::ipc::json
