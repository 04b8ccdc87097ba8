#include "velmora/ui/models/event_json.hpp"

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

nlohmann::json to_json(const runtime::Value& value) {
  using Kind = runtime::Value::Kind;
  switch (value.kind()) {
    case Kind::kBool: return *value.as_bool();
    case Kind::kInt: return *value.as_int();
    case Kind::kDouble: return *value.as_double();
    case Kind::kString: return *value.as_string();
    case Kind::kList: {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& item : *value.as_list()) list.push_back(to_json(item));
      return list;
    }
    case Kind::kMap: {
      nlohmann::json map = nlohmann::json::object();
      for (const auto& [key, item] : *value.as_map()) map[key] = to_json(item);
      return map;
    }
    case Kind::kNull: break;
  }
  return nullptr;
}

}  // namespace

std::string encode_json_value(const runtime::Value& value) {
  // A text that is not UTF-8 is written with replacement characters rather than refused.
  return to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

velmora::Result<runtime::Value, std::string> decode_json_value(const std::string& text) {
  try {
    return to_value(nlohmann::json::parse(text), 0);
  } catch (const nlohmann::json::exception& e) {
    return velmora::err(std::string(e.what()));
  }
}

}  // namespace velmora::ui::models
