#include "velmora_ui/models/event_json.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ui::models {

namespace {

// How deep an event may nest. Events are a few levels deep; the value is built and dropped recursively, so a text
// of a few hundred thousand "[" would overflow the stack instead of failing.
constexpr int kMaxNesting = 127;

velmora::Result<runtime::Value, std::string> to_value(const nlohmann::json& json, int depth) {
  using Type = nlohmann::json::value_t;
  switch (json.type()) {
    case Type::boolean:
      return runtime::Value(json.get<bool>());
    case Type::number_integer:
      return runtime::Value(json.get<int64_t>());
    case Type::number_unsigned:
      return runtime::Value(static_cast<int64_t>(json.get<uint64_t>()));
    case Type::number_float:
      return runtime::Value(json.get<double>());
    case Type::string:
      return runtime::Value(json.get<std::string>());
    case Type::array:
    case Type::object:
      break;
    default:
      return runtime::Value(nullptr);
  }
  if (depth >= kMaxNesting) return velmora::err("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  if (json.is_array()) {
    runtime::Value::List list;
    for (const auto& item : json) {
      VELMORA_TRY(runtime::Value value, to_value(item, depth + 1));
      list.push_back(std::move(value));
    }
    return runtime::Value(std::move(list));
  }
  runtime::Value::Map map;
  for (const auto& [key, item] : json.items()) {
    VELMORA_TRY(runtime::Value value, to_value(item, depth + 1));
    map.emplace(key, std::move(value));
  }
  return runtime::Value(std::move(map));
}

}  // namespace

velmora::Result<runtime::Value, std::string> decode_json_value(const std::string& text) {
  try {
    return to_value(nlohmann::json::parse(text), 0);
  } catch (const nlohmann::json::exception& e) {
    return velmora::err(std::string(e.what()));
  }
}

}  // namespace velmora::ui::models
