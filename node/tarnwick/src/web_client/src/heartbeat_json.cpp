#include "tarnwick/web_client/heartbeat_json.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "velmora/base/decode_messages.hpp"

namespace tarnwick::web_client {
namespace {

using velmora::err;

JsonDecodeError failure(std::string message) { return JsonDecodeError{std::move(message)}; }

std::string describe(const JsonValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string(velmora::kFoundNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          return velmora::found_boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return velmora::found_integer(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return velmora::found_unsigned(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return velmora::found_float(x, velmora::FloatForm::Positional16);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return velmora::found_string(x);
        } else if constexpr (std::is_same_v<T, JsonItems>) {
          return std::string(velmora::kFoundSequence);
        } else {
          return std::string(velmora::kFoundMap);
        }
      },
      v.value);
}

JsonDecodeError wrong_type(const JsonValue& v, std::string_view expected) {
  return failure(velmora::invalid_type(describe(v), expected));
}

velmora::Result<std::uint32_t, JsonDecodeError> u32_of(const JsonValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.value)) {
    if (*u > std::numeric_limits<std::uint32_t>::max()) {
      return err(failure(velmora::invalid_value(velmora::found_unsigned(*u), "u32")));
    }
    return static_cast<std::uint32_t>(*u);
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
    return err(failure(velmora::invalid_value(velmora::found_integer(*i), "u32")));
  }
  return err(wrong_type(v, "u32"));
}

velmora::Result<std::string, JsonDecodeError> string_of(JsonValue& v) {
  if (auto* s = std::get_if<std::string>(&v.value)) return std::move(*s);
  return err(wrong_type(v, "a string"));
}

// A record of N fields from an object or an array. `fill(i, value)` decodes field i.
template <std::size_t N>
velmora::Result<void, JsonDecodeError> read_record(JsonValue value, std::string_view name,
                                                   const std::array<std::string_view, N>& fields,
                                                   const std::function<velmora::Result<void, JsonDecodeError>(
                                                       std::size_t, JsonValue&)>& fill) {
  if (auto* members = std::get_if<JsonMembers>(&value.value)) {
    std::array<bool, N> filled{};
    for (auto& [key, member] : *members) {
      std::size_t i = 0;
      while (i < N && fields[i] != key) ++i;
      if (i == N) continue;
      if (filled[i]) return err(failure(velmora::duplicate_field(fields[i])));
      VELMORA_TRY_VOID(fill(i, member));
      filled[i] = true;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!filled[i]) return err(failure(velmora::missing_field(fields[i])));
    }
    return {};
  }
  if (auto* items = std::get_if<JsonItems>(&value.value)) {
    // The elements fill the fields one after another, so a bad element is met before the array is found short
    // or long.
    const std::size_t present = std::min(items->size(), N);
    for (std::size_t i = 0; i < present; ++i) {
      VELMORA_TRY_VOID(fill(i, (*items)[i]));
    }
    if (items->size() < N) {
      return err(failure(velmora::invalid_length(items->size(), velmora::struct_with_elements(name, N))));
    }
    if (items->size() > N) return err(failure(velmora::invalid_length(items->size(), "fewer elements in array")));
    return {};
  }
  return err(wrong_type(value, "struct " + std::string(name)));
}

// Builds the value tree from the parser's events, keeping every object member in order.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(JsonValue{}); }
  bool boolean(bool v) override { return put(JsonValue{v}); }
  bool number_integer(number_integer_t v) override {
    return v < 0 ? put(JsonValue{static_cast<std::int64_t>(v)}) : put(JsonValue{static_cast<std::uint64_t>(v)});
  }
  bool number_unsigned(number_unsigned_t v) override { return put(JsonValue{static_cast<std::uint64_t>(v)}); }
  bool number_float(number_float_t v, const string_t&) override { return put(JsonValue{static_cast<double>(v)}); }
  bool string(string_t& v) override { return put(JsonValue{std::move(v)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!room()) return false;
    open_.push_back(Open{JsonValue{JsonMembers{}}, {}});
    return true;
  }
  bool key(string_t& k) override {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!room()) return false;
    open_.push_back(Open{JsonValue{JsonItems{}}, {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::optional<JsonValue> root;
  std::string error_;

 private:
  struct Open {
    JsonValue value;
    std::string key;
  };
  // Nesting is bounded so that a hostile text cannot exhaust the stack when the tree is released.
  bool room() {
    if (open_.size() < kMaxDepth) return true;
    error_ = "recursion limit exceeded";
    return false;
  }
  static constexpr std::size_t kMaxDepth = 128;
  bool put(JsonValue v) {
    if (open_.empty()) {
      root = std::move(v);
    } else if (auto* members = std::get_if<JsonMembers>(&open_.back().value.value)) {
      members->emplace_back(std::move(open_.back().key), std::move(v));
    } else {
      std::get<JsonItems>(open_.back().value.value).push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    JsonValue done = std::move(open_.back().value);
    open_.pop_back();
    return put(std::move(done));
  }
  std::vector<Open> open_;
};

constexpr std::array<std::string_view, 4> kUuidFields = {"part1", "part2", "part3", "part4"};
constexpr std::array<std::string_view, 3> kOsFields = {"os_type", "version", "distribution"};

}  // namespace

velmora::Result<JsonValue, JsonDecodeError> parse_json_value(std::string_view text) {
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder);
  if (!ok || !builder.root) return err(failure(builder.error_.empty() ? "invalid JSON" : builder.error_));
  return std::move(*builder.root);
}

velmora::Result<::common::UUID, JsonDecodeError> four_part_record_from_json(JsonValue value) {
  std::array<std::uint32_t, 4> parts{};
  const auto fill = [&](std::size_t i, JsonValue& v) -> velmora::Result<void, JsonDecodeError> {
    VELMORA_TRY(parts[i], u32_of(v));
    return {};
  };
  VELMORA_TRY_VOID(read_record<4>(std::move(value), "Uuid", kUuidFields, fill));
  ::common::UUID uuid;
  uuid.set_part1(parts[0]);
  uuid.set_part2(parts[1]);
  uuid.set_part3(parts[2]);
  uuid.set_part4(parts[3]);
  return uuid;
}

velmora::Result<std::optional<::web::DeviceOsInfo>, JsonDecodeError> device_os_info_from_json(JsonValue value) {
  if (std::holds_alternative<std::monostate>(value.value)) return std::optional<::web::DeviceOsInfo>{};
  std::array<std::string, 3> texts;
  const auto fill = [&](std::size_t i, JsonValue& v) -> velmora::Result<void, JsonDecodeError> {
    VELMORA_TRY(texts[i], string_of(v));
    return {};
  };
  VELMORA_TRY_VOID(read_record<3>(std::move(value), "DeviceOsInfo", kOsFields, fill));
  ::web::DeviceOsInfo info;
  info.set_os_type(std::move(texts[0]));
  info.set_version(std::move(texts[1]));
  info.set_distribution(std::move(texts[2]));
  return std::optional<::web::DeviceOsInfo>(std::move(info));
}

velmora::Result<std::vector<::common::UUID>, JsonDecodeError> list_from_json(JsonValue value) {
  auto* items = std::get_if<JsonItems>(&value.value);
  if (items == nullptr) return err(wrong_type(value, "a sequence"));
  std::vector<::common::UUID> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    VELMORA_TRY(auto uuid, four_part_record_from_json(std::move(item)));
    out.push_back(std::move(uuid));
  }
  return out;
}

std::optional<JsonValue> JsonArrayReader::next() {
  if (next_ >= items_.size()) return std::nullopt;
  return std::move(items_[next_++]);
}

NextElement<std::optional<::web::DeviceOsInfo>> value_array_next_os_info(JsonArrayReader& reader) {
  auto item = reader.next();
  if (!item) return std::optional<std::optional<::web::DeviceOsInfo>>{};
  VELMORA_TRY(auto info, device_os_info_from_json(std::move(*item)));
  return std::optional<std::optional<::web::DeviceOsInfo>>(std::move(info));
}

NextElement<std::vector<::common::UUID>> value_array_next_list(JsonArrayReader& reader) {
  auto item = reader.next();
  if (!item) return std::optional<std::vector<::common::UUID>>{};
  VELMORA_TRY(auto list, list_from_json(std::move(*item)));
  return std::optional<std::vector<::common::UUID>>(std::move(list));
}

NextElement<bool> value_array_next_bool(JsonArrayReader& reader) {
  auto item = reader.next();
  if (!item) return std::optional<bool>{};
  if (const auto* b = std::get_if<bool>(&item->value)) return std::optional<bool>(*b);
  return err(wrong_type(*item, "a boolean"));
}

std::string json_call_error(const JsonDecodeError& error) { return "json error: " + error.message; }

}  // namespace tarnwick::web_client
