#pragma once
// The JSON forms of the parts of a heartbeat request: the four-part identifier (machine id, instance ids), a list of
// identifiers, and the optional description of the device's operating system, each given as an object (members in
// the order written, unknown keys skipped, a repeated field refused) or as an array of the fields in order.
//
// The JSON value here keeps an object's members exactly as written, repeats included, which a map-backed JSON
// value cannot; parse_json_value reads text into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/proto/messages.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::web_client {

struct JsonValue;
using JsonMembers = std::vector<std::pair<std::string, JsonValue>>;
using JsonItems = std::vector<JsonValue>;

struct JsonValue {
  // null, true/false, a negative integer, a non-negative integer, a real number, a string, an array, an object.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, JsonItems, JsonMembers> value;
};

struct JsonDecodeError {
  std::string message;
};

// The text as one JSON value; a syntax error gives the parser's own description.
velmora::Result<JsonValue, JsonDecodeError> parse_json_value(std::string_view text);

velmora::Result<::common::UUID, JsonDecodeError> four_part_record_from_json(JsonValue value);
// JSON null gives none.
velmora::Result<std::optional<::web::DeviceOsInfo>, JsonDecodeError> device_os_info_from_json(JsonValue value);
velmora::Result<std::vector<::common::UUID>, JsonDecodeError> list_from_json(JsonValue value);

// The elements of an array read one after the other as the fields of a record.
class JsonArrayReader {
 public:
  explicit JsonArrayReader(JsonItems items) : items_(std::move(items)) {}
  // The next element, or none at the end.
  std::optional<JsonValue> next();
  std::size_t taken() const { return next_; }

 private:
  JsonItems items_;
  std::size_t next_ = 0;
};

// Each: none at the end of the array, else the next element decoded, or its decode error.
template <class T>
using NextElement = velmora::Result<std::optional<T>, JsonDecodeError>;
NextElement<std::optional<::web::DeviceOsInfo>> value_array_next_os_info(JsonArrayReader& reader);
NextElement<std::vector<::common::UUID>> value_array_next_list(JsonArrayReader& reader);
NextElement<bool> value_array_next_bool(JsonArrayReader& reader);

// How a call over JSON reports a decoder's failure: "json error: <message>".
std::string json_call_error(const JsonDecodeError& error);

}  // namespace tarnwick::web_client
