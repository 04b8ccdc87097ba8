#include "tarnwick/config/flags_table.hpp"

#include <limits>

#include "velmora/base/decode_messages.hpp"

namespace tarnwick::config {
namespace {

using google::protobuf::FieldDescriptor;

std::string describe_generic(const GenericValue& value) {
  switch (value.kind) {
    case GenericValue::Kind::Null: return "null";
    case GenericValue::Kind::Boolean: return velmora::found_boolean(value.boolean);
    case GenericValue::Kind::Unsigned: return velmora::found_unsigned(value.unsigned_value);
    case GenericValue::Kind::Negative: return velmora::found_integer(value.negative_value);
    case GenericValue::Kind::Float: return velmora::found_float(value.float_value);
    case GenericValue::Kind::Text: return velmora::found_string(value.text);
    case GenericValue::Kind::List: return std::string(velmora::kFoundSequence);
    case GenericValue::Kind::Map: return std::string(velmora::kFoundMap);
  }
  return "nothing";
}

// The TOML node of a flag in the file's table, so that a refusal points at the value.
const toml::node* node_of(const toml::node* table_node, const std::string& key) {
  if (table_node == nullptr || table_node->as_table() == nullptr) return nullptr;
  return table_node->as_table()->get(key);
}

DecodeFailure flag_failure(const toml::node* table_node, const std::string& key, std::string message,
                           const std::string& path) {
  const toml::node* at = node_of(table_node, key);
  DecodeFailure failure{std::move(message), {}, child_path(path, key)};
  if (at != nullptr) failure.where = at->source();
  return failure;
}

// Whether the generic value is an integer of kind Unsigned or Negative that lies in [min, max].
bool integer_within(const GenericValue& value, std::int64_t min, std::uint64_t max) {
  if (value.kind == GenericValue::Kind::Unsigned) return value.unsigned_value <= max;
  return value.kind == GenericValue::Kind::Negative && value.negative_value >= min;
}

bool is_integer(const GenericValue& value) {
  return value.kind == GenericValue::Kind::Unsigned || value.kind == GenericValue::Kind::Negative;
}

}  // namespace

::common::FlagsInConfig default_flags() {
  ::common::FlagsInConfig flags;
  flags.set_default_protocol("tcp");
  flags.set_dev_name("");
  flags.set_enable_encryption(true);
  flags.set_enable_ipv6(true);
  flags.set_mtu(1380);
  flags.set_relay_network_whitelist("*");
  flags.set_multi_thread(true);
  flags.set_data_compress_algo(::common::CompressionAlgoPb::None);
  flags.set_bind_device(true);
  flags.set_quic_listen_port(std::numeric_limits<std::uint32_t>::max());
  flags.set_foreign_relay_bps_limit(std::numeric_limits<std::uint64_t>::max());
  flags.set_multi_thread_count(2);
  flags.set_encryption_algorithm("aes-gcm");
  flags.set_tld_dns_zone("tw.net.");
  flags.set_instance_recv_bps_limit(std::numeric_limits<std::uint64_t>::max());
  return flags;
}

GenericValue flags_to_key_values(const ::common::FlagsInConfig& flags) {
  GenericValue map;
  map.kind = GenericValue::Kind::Map;
  const auto* descriptor = flags.GetDescriptor();
  const auto* reflection = flags.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    GenericValue value;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: value = GenericValue::of_text(reflection->GetString(flags, field)); break;
      case FieldDescriptor::CPPTYPE_BOOL: value = GenericValue::of_bool(reflection->GetBool(flags, field)); break;
      case FieldDescriptor::CPPTYPE_UINT32: value = GenericValue::of_unsigned(reflection->GetUInt32(flags, field)); break;
      case FieldDescriptor::CPPTYPE_UINT64: value = GenericValue::of_unsigned(reflection->GetUInt64(flags, field)); break;
      case FieldDescriptor::CPPTYPE_INT32: value = GenericValue::of_int(reflection->GetInt32(flags, field)); break;
      case FieldDescriptor::CPPTYPE_INT64: value = GenericValue::of_int(reflection->GetInt64(flags, field)); break;
      case FieldDescriptor::CPPTYPE_ENUM: value = GenericValue::of_int(reflection->GetEnumValue(flags, field)); break;
      default: continue;  // the flags record holds no other kinds
    }
    map.set(field->name(), std::move(value));
  }
  return map;
}

Decoded<::common::FlagsInConfig> complete_flags(const GenericValue& table, const toml::node* table_node,
                                                const std::string& path) {
  GenericValue merged = flags_to_key_values(default_flags());
  for (auto& [key, value] : merged.map) {
    if (const GenericValue* given = table.find(key)) value = *given;
  }
  ::common::FlagsInConfig flags;
  const auto* descriptor = flags.GetDescriptor();
  const auto* reflection = flags.GetReflection();
  // Walk the keys in ascending order, so the first refusal is that of the first key by name.
  for (const auto& entry : merged.map) {
    // Named references rather than a structured binding: the lambdas below capture them, which clang 14 refuses
    // for bindings.
    const auto& key = entry.first;
    const auto& value = entry.second;
    const FieldDescriptor* field = descriptor->FindFieldByName(key);
    auto refuse_type = [&](std::string_view expected) {
      return velmora::err(
          flag_failure(table_node, key, velmora::invalid_type(describe_generic(value), expected), path));
    };
    // An integer flag: of integer kind, else the type error; within the field's range, else the range error.
    // Both name the range as `expected` ("u32", "u64", "i32").
    auto check_integer = [&](std::string_view expected, std::int64_t min, std::uint64_t max) -> Decoded<void> {
      if (!is_integer(value)) return refuse_type(expected);
      if (!integer_within(value, min, max)) {
        return velmora::err(
            flag_failure(table_node, key, velmora::invalid_value(describe_generic(value), expected), path));
      }
      return {};
    };
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (value.kind != GenericValue::Kind::Text) return refuse_type("a string");
        reflection->SetString(&flags, field, value.text);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (value.kind != GenericValue::Kind::Boolean) return refuse_type("a boolean");
        reflection->SetBool(&flags, field, value.boolean);
        break;
      case FieldDescriptor::CPPTYPE_UINT32: {
        VELMORA_TRY_VOID(check_integer("u32", 0, std::numeric_limits<std::uint32_t>::max()));
        reflection->SetUInt32(&flags, field, static_cast<std::uint32_t>(value.unsigned_value));
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        VELMORA_TRY_VOID(check_integer("u64", 0, std::numeric_limits<std::uint64_t>::max()));
        reflection->SetUInt64(&flags, field, value.unsigned_value);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_ENUM: {
        VELMORA_TRY_VOID(check_integer("i32", std::numeric_limits<std::int32_t>::min(),
                                       static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
        const auto number = static_cast<std::int32_t>(
            value.kind == GenericValue::Kind::Unsigned ? static_cast<std::int64_t>(value.unsigned_value)
                                                       : value.negative_value);
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
          // Open enumeration: a number that names no value is kept as it is.
          reflection->SetEnumValue(&flags, field, number);
        } else {
          reflection->SetInt32(&flags, field, number);
        }
        break;
      }
      default:
        break;
    }
  }
  return flags;
}

GenericValue flags_to_write(const ::common::FlagsInConfig& flags) {
  GenericValue current = flags_to_key_values(flags);
  GenericValue defaults = flags_to_key_values(default_flags());
  GenericValue out;
  out.kind = GenericValue::Kind::Map;
  for (const auto& [key, value] : current.map) {
    const GenericValue* fallback = defaults.find(key);
    if (fallback == nullptr || !(*fallback == value)) out.set(key, value);
  }
  return out;
}

TomlItem generic_to_toml(const GenericValue& value) {
  switch (value.kind) {
    case GenericValue::Kind::Boolean: return TomlItem::boolean_value(value.boolean);
    case GenericValue::Kind::Unsigned: {
      // TOML integers are signed 64-bit; a larger unsigned value is written as the largest one.
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return TomlItem::integer_value(static_cast<std::int64_t>(value.unsigned_value > max ? max : value.unsigned_value));
    }
    case GenericValue::Kind::Negative: return TomlItem::integer_value(value.negative_value);
    case GenericValue::Kind::Float: return TomlItem::float_value(value.float_value);
    case GenericValue::Kind::Text: return TomlItem::string(value.text);
    case GenericValue::Kind::List: {
      TomlItem array = TomlItem::empty_array();
      for (const auto& element : value.list) {
        if (element.kind != GenericValue::Kind::Null) array.push(generic_to_toml(element));
      }
      return array;
    }
    case GenericValue::Kind::Map: {
      TomlItem table;
      for (const auto& [key, element] : value.map) {
        if (element.kind != GenericValue::Kind::Null) table.add(key, generic_to_toml(element));
      }
      return table;
    }
    case GenericValue::Kind::Null: break;
  }
  return TomlItem::empty_table();
}

}  // namespace tarnwick::config
