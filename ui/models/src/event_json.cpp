#include "velmora_ui/models/event_json.hpp"

#include <nlohmann/json.hpp>

namespace velmora::ui::models {

namespace {

runtime::Value to_value(const nlohmann::json& json) {
  using Type = nlohmann::json::value_t;
  switch (json.type()) {
    case Type::boolean:
      return json.get<bool>();
    case Type::number_integer:
      return json.get<int64_t>();
    case Type::number_unsigned:
      return static_cast<int64_t>(json.get<uint64_t>());
    case Type::number_float:
      return json.get<double>();
    case Type::string:
      return json.get<std::string>();
    case Type::array: {
      runtime::Value::List list;
      for (const auto& item : json) list.push_back(to_value(item));
      return list;
    }
    case Type::object: {
      runtime::Value::Map map;
      for (const auto& [key, item] : json.items()) map.emplace(key, to_value(item));
      return map;
    }
    default:
      return nullptr;
  }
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
    return to_value(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return velmora::err(std::string(e.what()));
  }
}

}  // namespace velmora::ui::models
