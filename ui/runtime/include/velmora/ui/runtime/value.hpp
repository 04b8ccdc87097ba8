#pragma once
// The values that travel over method channels (host channel, window methods): null, Boolean, 64-bit integer,
// double, text, list, and map with text keys. Plain value semantics; copies are deep.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::ui::runtime {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  enum class Kind { kNull, kBool, kInt, kDouble, kString, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design, like the other kinds
  Value(bool value) : data_(value) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I value) : data_(static_cast<std::int64_t>(value)) {}  // NOLINT
  Value(double value) : data_(value) {}  // NOLINT
  Value(const char* text) : data_(std::string(text)) {}  // NOLINT: keeps literals from turning into Booleans
  Value(std::string text) : data_(std::move(text)) {}  // NOLINT
  Value(std::string_view text) : data_(std::string(text)) {}  // NOLINT
  Value(List list) : data_(std::move(list)) {}  // NOLINT
  Value(Map map) : data_(std::move(map)) {}  // NOLINT

  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  static Value map(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Map(entries)); }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::kNull; }
  bool is_bool() const noexcept { return kind() == Kind::kBool; }
  bool is_int() const noexcept { return kind() == Kind::kInt; }
  bool is_double() const noexcept { return kind() == Kind::kDouble; }
  bool is_string() const noexcept { return kind() == Kind::kString; }
  bool is_list() const noexcept { return kind() == Kind::kList; }
  bool is_map() const noexcept { return kind() == Kind::kMap; }

  // The held value when it is of that kind, otherwise nullptr. There are no conversions between kinds: an
  // integer is not a double, and a double is not an integer.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
  const std::int64_t* as_int() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const double* as_double() const noexcept { return std::get_if<double>(&data_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  const List* as_list() const noexcept { return std::get_if<List>(&data_); }
  const Map* as_map() const noexcept { return std::get_if<Map>(&data_); }
  List* as_list() noexcept { return std::get_if<List>(&data_); }
  Map* as_map() noexcept { return std::get_if<Map>(&data_); }

  // The entry under `key` of a map, or nullptr when this is not a map or has no such key.
  const Value* find(std::string_view key) const;

  // Typed look-ups in a map: the entry's value when this is a map holding `key` with a value of that kind,
  // otherwise the fallback. Channel handlers read their arguments this way.
  bool bool_at(std::string_view key, bool fallback) const;
  std::int64_t int_at(std::string_view key, std::int64_t fallback) const;
  std::string string_at(std::string_view key, std::string_view fallback) const;

  friend bool operator==(const Value& a, const Value& b) = default;

  // A compact JSON-like rendering for logs and test failures (not a codec).
  std::string debug_string() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> data_;
};

// The three kinds of reply to a method call.
struct ReplyError {
  std::string code;
  std::string message;
  Value details;
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

class Reply {
 public:
  enum class Kind { kSuccess, kError, kNotImplemented };

  static Reply success(Value value = {}) {
    Reply reply(Kind::kSuccess);
    reply.value_ = std::move(value);
    return reply;
  }
  static Reply error(std::string code, std::string message, Value details = {}) {
    Reply reply(Kind::kError);
    reply.error_ = ReplyError{std::move(code), std::move(message), std::move(details)};
    return reply;
  }
  static Reply not_implemented() { return Reply(Kind::kNotImplemented); }

  Kind kind() const noexcept { return kind_; }
  bool is_success() const noexcept { return kind_ == Kind::kSuccess; }
  bool is_error() const noexcept { return kind_ == Kind::kError; }
  bool is_not_implemented() const noexcept { return kind_ == Kind::kNotImplemented; }

  // The success value (null for the other kinds) and the error (empty for the other kinds).
  const Value& value() const noexcept { return value_; }
  const ReplyError& error() const noexcept { return error_; }

  friend bool operator==(const Reply&, const Reply&) = default;

  std::string debug_string() const;

 private:
  // Three plain members rather than a variant of them: the unused ones stay empty.
  explicit Reply(Kind kind) : kind_(kind) {}
  Kind kind_;
  Value value_;
  ReplyError error_;
};

}  // namespace velmora::ui::runtime
