#include "parlane_core/call_args.hpp"

#include <span>

#include "parlane_core/allocators.hpp"
#include "velmora/base/hex.hpp"

namespace velmora::platform::parlane {

void CallArgs::text(const char* name, wire_uint_8_list* buffer) {
  if (buffer == nullptr) {
    add(name, NullArg{});
    return;
  }
  std::string value(reinterpret_cast<const char*>(buffer->ptr), static_cast<std::size_t>(buffer->len));
  take_uint_8_list(buffer);
  add(name, std::move(value));
}

void CallArgs::session_id(const char* name, wire_uint_8_list* buffer) {
  if (buffer == nullptr) {
    add(name, NullArg{});
    return;
  }
  const std::span<const uint8_t> bytes(buffer->ptr, static_cast<std::size_t>(buffer->len));
  ArgValue value = bytes.size() == 16 ? ArgValue(SessionUuid{velmora::uuid_text(bytes.first<16>())})
                                      : ArgValue(BadUuid{velmora::to_hex(bytes)});
  take_uint_8_list(buffer);
  add(name, std::move(value));
}

void CallArgs::i32_list(const char* name, wire_int_32_list* buffer) {
  if (buffer == nullptr) {
    add(name, NullArg{});
    return;
  }
  std::vector<int32_t> values(buffer->ptr, buffer->ptr + buffer->len);
  take_int_32_list(buffer);
  add(name, std::move(values));
}

void CallArgs::text_list(const char* name, wire_StringList* buffer) {
  if (buffer == nullptr) {
    add(name, NullArg{});
    return;
  }
  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(buffer->len));
  for (int32_t i = 0; i < buffer->len; ++i) {
    wire_uint_8_list* item = buffer->ptr[i];
    if (item == nullptr) {
      values.emplace_back();
      continue;
    }
    values.emplace_back(reinterpret_cast<const char*>(item->ptr), static_cast<std::size_t>(item->len));
  }
  take_string_list(buffer);
  add(name, std::move(values));
}

const ArgValue* CallArgs::find(std::string_view name) const {
  for (const auto& [arg_name, value] : args_) {
    if (arg_name == name) return &value;
  }
  return nullptr;
}

std::string CallArgs::get_text(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return {};
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return {};
}

std::optional<std::string> CallArgs::get_opt_text(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return std::nullopt;
}

std::string CallArgs::get_session(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return {};
  if (const auto* id = std::get_if<SessionUuid>(value)) return id->text;
  return {};
}

bool CallArgs::get_bool(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return false;
  if (const auto* b = std::get_if<bool>(value)) return *b;
  return false;
}

int64_t CallArgs::get_int(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return 0;
  if (const auto* i = std::get_if<int64_t>(value)) return *i;
  if (const auto* u = std::get_if<uint64_t>(value)) return static_cast<int64_t>(*u);
  return 0;
}

std::vector<int32_t> CallArgs::get_i32_list(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return {};
  if (const auto* list = std::get_if<std::vector<int32_t>>(value)) return *list;
  return {};
}

std::vector<std::string> CallArgs::get_text_list(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return {};
  if (const auto* list = std::get_if<std::vector<std::string>>(value)) return *list;
  return {};
}

nlohmann::ordered_json CallArgs::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : args_) {
    std::visit(
        [&, n = name](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, NullArg>) {
            out[n] = nullptr;
          } else if constexpr (std::is_same_v<T, SessionUuid>) {
            out[n] = v.text;
          } else if constexpr (std::is_same_v<T, BadUuid>) {
            out[n] = nlohmann::ordered_json{{"$bad_uuid", v.hex}};
          } else {
            out[n] = v;
          }
        },
        value);
  }
  return out;
}

}  // namespace velmora::platform::parlane
