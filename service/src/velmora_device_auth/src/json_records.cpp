#include "service/device_auth/json_records.hpp"

#include <array>
#include <span>

namespace service::device_auth::detail {

velmora::Result<void, std::string> read_record(
    const json::Value& value, std::string_view record, std::initializer_list<std::string_view> fields,
    bool ignore_unknown, const std::function<velmora::Result<void, std::string>(std::size_t, const json::Value&)>& take) {
  const std::span<const std::string_view> names(fields.begin(), fields.size());
  if (value.kind == json::Kind::Array) {
    if (value.items.size() != names.size()) {
      return velmora::err(json::invalid_length(value.items.size(),
                                               "struct " + std::string(record) + " with " +
                                                   std::to_string(names.size()) + " elements",
                                               value.end)
                              .message);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (auto r = take(i, value.items[i]); !r) return r;
    }
    return {};
  }
  if (value.kind != json::Kind::Object) {
    return velmora::err(json::invalid_type(value, "struct " + std::string(record)).message);
  }
  // Records have a handful of members.
  std::array<bool, 8> seen{};
  for (const auto& [name, member] : value.members) {
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) index = i;
    }
    if (index == names.size()) {
      if (ignore_unknown) continue;
      std::string expected;
      for (std::size_t i = 0; i < names.size(); ++i) {
        expected += (i == 0 ? "" : (i + 1 == names.size() ? " or " : ", "));
        expected += "`" + std::string(names[i]) + "`";
      }
      return velmora::err(json::error_at(json::ErrorKind::InvalidValue,
                                         "unknown field, expected " + expected, member.end)
                              .message);
    }
    if (seen[index]) return velmora::err(json::duplicate_field(names[index], member.end).message);
    seen[index] = true;
    if (auto r = take(index, member); !r) return r;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) return velmora::err(json::missing_field(names[i], value.end).message);
  }
  return {};
}

velmora::Result<void, std::string> take_bool(const json::Value& value, bool& out) {
  if (value.kind != json::Kind::Bool) return velmora::err(json::invalid_type_text("a value", "a boolean", value.end).message);
  out = value.boolean;
  return {};
}

velmora::Result<void, std::string> take_u64(const json::Value& value, std::uint64_t& out) {
  if (value.kind != json::Kind::Unsigned) {
    return velmora::err(json::invalid_type_text("a value", "u64", value.end).message);
  }
  out = value.unsigned_value;
  return {};
}

velmora::Result<void, std::string> take_text(const json::Value& value, std::string& out) {
  if (value.kind != json::Kind::String) {
    return velmora::err(json::invalid_type_text("a value", "a string", value.end).message);
  }
  out = value.text;
  return {};
}

}  // namespace service::device_auth::detail
