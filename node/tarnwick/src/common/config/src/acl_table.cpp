#include "tarnwick/config/acl_table.hpp"

#include <limits>

#include "tarnwick/common/fixed_text.hpp"
#include "velmora/base/decode_messages.hpp"

namespace tarnwick::config {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Tables whose keys must all be field names when they are reached through their key as a table.
bool is_strict_table(const Descriptor* descriptor) {
  const std::string& name = descriptor->name();
  return name == "Acl" || name == "AclV1" || name == "GroupInfo";
}

// Records whose fields are all required (a `declares` entry).
bool is_all_required(const Descriptor* descriptor) { return descriptor->name() == "GroupIdentity"; }

std::string struct_name(const Descriptor* descriptor) { return "struct " + descriptor->name(); }

Decoded<void> read_message(const toml::node& node, const std::string& path, Message* message, bool through_key);

Decoded<void> read_integer_field(const toml::node& node, const std::string& path, Message* message,
                                 const FieldDescriptor* field) {
  const Reflection* reflection = message->GetReflection();
  const bool is_u32 = field->cpp_type() == FieldDescriptor::CPPTYPE_UINT32;
  const std::string_view expected = is_u32 ? "u32" : "i32";
  const auto* integer = node.as_integer();
  if (integer == nullptr) return velmora::err(type_failure(node, expected, path));
  const std::int64_t value = integer->get();
  const std::int64_t min = is_u32 ? 0 : std::numeric_limits<std::int32_t>::min();
  const std::int64_t max = is_u32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::int32_t>::max();
  if (value < min || value > max) {
    return velmora::err(failure_at(node, velmora::invalid_value(velmora::found_integer(value), expected), path));
  }
  if (is_u32) {
    reflection->SetUInt32(message, field, static_cast<std::uint32_t>(value));
  } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
    reflection->SetEnumValue(message, field, static_cast<int>(value));
  } else {
    reflection->SetInt32(message, field, static_cast<std::int32_t>(value));
  }
  return {};
}

// `through_key`: the value was reached through its key (not as a value of an array form), which is when the
// strict tables check their keys.
Decoded<void> read_field(const toml::node& node, const std::string& path, Message* message,
                         const FieldDescriptor* field, bool through_key) {
  const Reflection* reflection = message->GetReflection();
  if (field->is_repeated()) {
    const auto* array = node.as_array();
    if (array == nullptr) return velmora::err(type_failure(node, "a sequence", path));
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = (*array)[i];
      const std::string at = index_path(path, i);
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        VELMORA_TRY(std::string text, read_text(element, at));
        reflection->AddString(message, field, std::move(text));
      } else {
        VELMORA_TRY_VOID(read_message(element, at, reflection->AddMessage(message, field), false));
      }
    }
    return {};
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      VELMORA_TRY(std::string text, read_text(node, path));
      reflection->SetString(message, field, std::move(text));
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      VELMORA_TRY(bool value, read_boolean(node, path));
      reflection->SetBool(message, field, value);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM:
      return read_integer_field(node, path, message, field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return read_message(node, path, reflection->MutableMessage(message, field), through_key);
    default:
      return velmora::err(failure_at(node, "unsupported field " + field->name(), path));
  }
}

Decoded<void> read_message(const toml::node& node, const std::string& path, Message* message, bool through_key) {
  const Descriptor* descriptor = message->GetDescriptor();
  const int field_count = descriptor->field_count();
  if (const auto* array = node.as_array()) {
    // The values in field order; missing ones at the end keep their defaults, extra ones are ignored.
    if (is_all_required(descriptor) && array->size() < static_cast<std::size_t>(field_count)) {
      return velmora::err(failure_at(
          node,
          velmora::invalid_length(
              array->size(), velmora::struct_with_elements(descriptor->name(), static_cast<std::size_t>(field_count))),
          path));
    }
    for (int i = 0; i < field_count && static_cast<std::size_t>(i) < array->size(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      VELMORA_TRY_VOID(
          read_field((*array)[static_cast<std::size_t>(i)], child_path(path, field->name()), message, field, false));
    }
    return {};
  }
  const auto* table = node.as_table();
  if (table == nullptr) return velmora::err(type_failure(node, struct_name(descriptor), path));
  const auto entries = entries_in_text_order(*table);

  if (through_key && is_strict_table(descriptor)) {
    std::vector<std::string> offending;
    toml::source_region first_key_region;
    for (const auto& [key, value] : entries) {
      if (descriptor->FindFieldByName(key) != nullptr) continue;
      if (offending.empty()) {
        for (auto&& [k, v] : *table) {
          if (k.str() == key) first_key_region = k.source();
        }
      }
      offending.push_back(key);
    }
    if (!offending.empty()) {
      std::vector<std::string> available;
      for (int i = 0; i < field_count; ++i) available.push_back(descriptor->field(i)->name());
      return velmora::err(DecodeFailure{common::unexpected_keys(offending, available), first_key_region, path});
    }
  }

  std::vector<bool> seen(static_cast<std::size_t>(field_count), false);
  for (const auto& [key, value] : entries) {
    const FieldDescriptor* field = descriptor->FindFieldByName(key);
    if (field == nullptr) continue;  // entries of chains, rules and declares drop unknown keys
    VELMORA_TRY_VOID(read_field(*value, child_path(path, key), message, field, true));
    seen[static_cast<std::size_t>(field->index())] = true;
  }
  for (auto&& entry : *table) {
    if (descriptor->FindFieldByName(std::string(entry.first.str())) == nullptr) {
      SkippedKeyRecorder::report(path, entry.first);
    }
  }
  if (is_all_required(descriptor)) {
    for (int i = 0; i < field_count; ++i) {
      if (!seen[static_cast<std::size_t>(i)]) {
        return velmora::err(failure_at(node, velmora::missing_field(descriptor->field(i)->name()), path));
      }
    }
  }
  return {};
}

TomlItem write_message(const Message& message) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = message.GetReflection();
  TomlItem table;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated()) {
      TomlItem array = TomlItem::empty_array();
      const int size = reflection->FieldSize(message, field);
      for (int k = 0; k < size; ++k) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          array.push(TomlItem::string(reflection->GetRepeatedString(message, field, k)));
        } else {
          array.push(write_message(reflection->GetRepeatedMessage(message, field, k)));
        }
      }
      table.add(field->name(), std::move(array));
      continue;
    }
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        table.add(field->name(), TomlItem::string(reflection->GetString(message, field)));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        table.add(field->name(), TomlItem::boolean_value(reflection->GetBool(message, field)));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        table.add(field->name(), TomlItem::integer_value(reflection->GetUInt32(message, field)));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        table.add(field->name(), TomlItem::integer_value(reflection->GetInt32(message, field)));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        table.add(field->name(), TomlItem::integer_value(reflection->GetEnumValue(message, field)));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (reflection->HasField(message, field)) {
          table.add(field->name(), write_message(reflection->GetMessage(message, field)));
        }
        break;
      default:
        break;
    }
  }
  return table;
}

}  // namespace

Decoded<::acl::Acl> read_acl(const toml::node& node, const std::string& path) {
  ::acl::Acl acl;
  VELMORA_TRY_VOID(read_message(node, path, &acl, true));
  return acl;
}

TomlItem write_acl(const ::acl::Acl& acl) { return write_message(acl); }

}  // namespace tarnwick::config
