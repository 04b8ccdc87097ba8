/*
 * Builds and queries a tagged value whose `kind` tells which field holds the payload. The of_
 * functions fill one scalar field each, while set() and find() treat `map` as a list kept sorted
 * by key and search it by halving, so entries added any other way must keep that order.
 */
#include "tarnwick/config/generic_value.hpp"

#include <algorithm>

namespace tarnwick::config {

GenericValue GenericValue::of_bool(bool value) {
  GenericValue v;
  v.kind = Kind::Boolean;
  v.boolean = value;
  return v;
}

// Zero and above become Unsigned, so of_int(5) equals of_unsigned(5) in kind and Negative holds
// values below zero.
GenericValue GenericValue::of_int(std::int64_t value) {
  if (value >= 0) return of_unsigned(static_cast<std::uint64_t>(value));
  GenericValue v;
  v.kind = Kind::Negative;
  v.negative_value = value;
  return v;
}

GenericValue GenericValue::of_unsigned(std::uint64_t value) {
  GenericValue v;
  v.kind = Kind::Unsigned;
  v.unsigned_value = value;
  return v;
}

GenericValue GenericValue::of_float(double value) {
  GenericValue v;
  v.kind = Kind::Float;
  v.float_value = value;
  return v;
}

GenericValue GenericValue::of_text(std::string value) {
  GenericValue v;
  v.kind = Kind::Text;
  v.text = std::move(value);
  return v;
}

void GenericValue::set(std::string key, GenericValue value) {
  kind = Kind::Map;
  auto it = std::lower_bound(map.begin(), map.end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  // lower_bound gives the first key not below `key`, possibly a different one, hence the equality
  // test.
  if (it != map.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    map.emplace(it, std::move(key), std::move(value));
  }
}

const GenericValue* GenericValue::find(std::string_view key) const {
  auto it = std::lower_bound(map.begin(), map.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it != map.end() && it->first == key) return &it->second;
  return nullptr;
}

}  // namespace tarnwick::config
