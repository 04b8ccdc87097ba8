// The decoder of the core's event texts over any text: it accepts exactly the JSON texts nlohmann::json accepts,
// and the value it gives holds what the text holds.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/ui/models/event_json.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using velmora::ui::runtime::Value;

// Whether `value` holds what `json` holds: integers as int64 (an unsigned one beyond the signed range as its
// two's-complement value), other numbers as double, objects as maps with the same keys.
bool holds(const nlohmann::json& json, const Value& value) {
  using Type = nlohmann::json::value_t;
  switch (json.type()) {
    case Type::null: return value.is_null();
    case Type::boolean: return value.as_bool() && *value.as_bool() == json.get<bool>();
    case Type::number_integer: return value.as_int() && *value.as_int() == json.get<std::int64_t>();
    case Type::number_unsigned:
      return value.as_int() && *value.as_int() == static_cast<std::int64_t>(json.get<std::uint64_t>());
    case Type::number_float: return value.as_double() && *value.as_double() == json.get<double>();
    case Type::string: return value.as_string() && *value.as_string() == json.get<std::string>();
    case Type::array: {
      const Value::List* list = value.as_list();
      if (!list || list->size() != json.size()) return false;
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (!holds(json[i], (*list)[i])) return false;
      }
      return true;
    }
    case Type::object: {
      const Value::Map* map = value.as_map();
      if (!map || map->size() != json.size()) return false;
      for (const auto& [key, item] : json.items()) {
        auto found = map->find(key);
        if (found == map->end() || !holds(item, found->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = velmora::ui::models::decode_json_value(text);
  const nlohmann::json reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  VELMORA_FUZZ_CHECK(value.has_value() == !reference.is_discarded());
  if (!value) {
    VELMORA_FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  VELMORA_FUZZ_CHECK(holds(reference, *value));
  return 0;
}
