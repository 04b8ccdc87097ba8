/*
 * Looks up typed entries in map values and renders values and replies as text. The typed look-ups
 * share find and fall back when the value is not a map, the key is absent or the entry is of
 * another kind. Both debug_string methods end in append_value, which calls itself for the items of
 * lists and maps.
 */
#include "velmora/ui/runtime/value.hpp"

#include <cstdio>
#include <cstring>

#include "velmora/base/quoted_text.hpp"

namespace velmora::ui::runtime {

// The pointer leads into this value's own map, so it is good only while that entry stays in place.
const Value* Value::find(std::string_view key) const {
  const Map* map = as_map();
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

bool Value::bool_at(std::string_view key, bool fallback) const {
  const Value* entry = find(key);
  const bool* value = entry ? entry->as_bool() : nullptr;
  return value ? *value : fallback;
}

std::int64_t Value::int_at(std::string_view key, std::int64_t fallback) const {
  const Value* entry = find(key);
  // No conversion takes place: an entry holding the double 2.0 gives the fallback, not 2.
  const std::int64_t* value = entry ? entry->as_int() : nullptr;
  return value ? *value : fallback;
}

std::string Value::string_at(std::string_view key, std::string_view fallback) const {
  const Value* entry = find(key);
  const std::string* value = entry ? entry->as_string() : nullptr;
  return value ? *value : std::string(fallback);
}

namespace {

void append_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBool: out += *value.as_bool() ? "true" : "false"; break;
    case Value::Kind::kInt: out += std::to_string(*value.as_int()); break;
    case Value::Kind::kDouble: {
      char buffer[32];
      // 17 significant digits tell any two different doubles apart, at the price of 0.1 showing as
      // 0.10000000000000001. The longest result, such as -1.7976931348623157e+308, has 24
      // characters and fits the buffer. 2.0 comes out as "2" and gets its ".0" below.
      std::snprintf(buffer, sizeof buffer, "%.17g", *value.as_double());
      out += buffer;
      // Keep doubles recognisable next to integers ("inf" and "nan" hold an 'n').
      if (std::strpbrk(buffer, ".eEn") == nullptr) out += ".0";
      break;
    }
    case Value::Kind::kString: append_json_string(out, *value.as_string()); break;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& item : *value.as_list()) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      // The map iterates in key order, so equal maps render alike however they were filled.
      for (const auto& [key, item] : *value.as_map()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_value(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Value::debug_string() const {
  std::string out;
  append_value(out, *this);
  return out;
}

std::string Reply::debug_string() const {
  switch (kind()) {
    case Kind::kSuccess: return "success(" + value().debug_string() + ")";
    case Kind::kError: {
      std::string out = "error(";
      append_json_string(out, error().code);
      out += ',';
      append_json_string(out, error().message);
      out += ',' + error().details.debug_string() + ")";
      return out;
    }
    case Kind::kNotImplemented: return "not_implemented";
  }
  // Reached only if the kind holds none of the enumerators; the switch has no default.
  return {};
}

}  // namespace velmora::ui::runtime
