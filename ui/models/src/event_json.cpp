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

}  // namespace

velmora::Result<runtime::Value, std::string> decode_json_value(const std::string& text) {
  try {
    return to_value(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return velmora::err(std::string(e.what()));
  }
}

}  // namespace velmora::ui::models
