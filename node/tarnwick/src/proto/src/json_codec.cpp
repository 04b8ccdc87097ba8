// The reflective JSON writer and reader of the node's messages (rules in json.hpp).

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include <google/protobuf/reflection.h>

#include "json_text.hpp"
#include "message_plan.hpp"
#include "tarnwick/proto/json.hpp"
#include "tarnwick/proto/schema_names.hpp"
#include "velmora/base/decode_messages.hpp"

namespace tarnwick::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Status = velmora::Result<void, JsonError>;

Status fail(std::string message) { return velmora::err(JsonError{std::move(message)}); }

// Returns the bare error, so functions with different Result types can each wrap it; invalid_type
// below is the form for those that return Status.
JsonError type_error(const Json& found, std::string_view expected) {
  return JsonError{velmora::invalid_type(describe_json_value(found), expected)};
}

Status invalid_type(const Json& found, std::string_view expected) { return velmora::err(type_error(found, expected)); }

// An integer outside the range of the kind named `expected`.
JsonError range_error(std::uint64_t found, std::string_view expected) {
  // The signed and unsigned overloads keep the offending number exact. A value above the int64
  // maximum would turn negative if both shared the signed one.
  return JsonError{velmora::invalid_value(velmora::found_unsigned(found), expected)};
}
JsonError range_error(std::int64_t found, std::string_view expected) {
  return JsonError{velmora::invalid_value(velmora::found_integer(found), expected)};
}

std::string struct_expectation(const MessagePlan& plan) { return "struct " + plan.record_name; }

std::string length_expectation(const MessagePlan& plan) {
  return velmora::struct_with_elements(plan.record_name, plan.record_order.size());
}

// ---------------------------------------------------------------------------------------------------- writing

velmora::Result<Json, JsonError> write_message(const Message& m);

velmora::Result<Json, JsonError> write_timestamp(const Message& m) {
  const Reflection* r = m.GetReflection();
  const auto* d = m.GetDescriptor();
  // Fields 1 and 2 are the seconds and nanos of a Timestamp. They are normalised first, so nanos
  // outside one second are carried into the seconds before formatting.
  auto instant = json_text::normalise(r->GetInt64(m, d->FindFieldByNumber(1)), r->GetInt32(m, d->FindFieldByNumber(2)));
  auto text = json_text::format_rfc3339(instant);
  if (!text) {
    return velmora::err(JsonError{"timestamp of " + std::to_string(instant.seconds) +
                                  " seconds lies outside the dates that RFC 3339 text can express here"});
  }
  return Json(*text);
}

// JSON has no notation for NaN or the infinities, so they are written as null.
Json float_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Value `index` of field f (index < 0: the singular value).
velmora::Result<Json, JsonError> write_value(const Message& m, const Reflection* r, const FieldDescriptor* f,
                                             int index) {
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      // The 32-bit kinds are widened to the 64-bit integers that Json stores, keeping signed and
      // unsigned apart.
      return Json(static_cast<std::int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
    case FieldDescriptor::CPPTYPE_INT64:
      return Json(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Json(static_cast<std::uint64_t>(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Json(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return Json(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written by number, not by name, and read_scalar takes them back as i32.
      return Json(static_cast<std::int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Widening keeps the float's exact value, which shows in the digits: 0.1f comes out as
      // 0.10000000149011612.
      return float_json(static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return float_json(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        // Bytes become an array of numbers: the two bytes 01 ff give [1,255]. Looping with
        // unsigned char keeps values from 0x80 up from turning negative.
        Json bytes = Json::array();
        for (unsigned char c : s) bytes.push_back(static_cast<std::uint64_t>(c));
        return bytes;
      }
      return Json(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return write_message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return Json(nullptr);
}

std::string map_key_text(const Message& entry, const FieldDescriptor* key) {
  const Reflection* r = entry.GetReflection();
  // JSON object keys are text, so numbers and booleans are spelled out. Protobuf allows only
  // integer, bool and string keys, which leaves strings for the default case.
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, key) ? "true" : "false";
    default: return r->GetString(entry, key);
  }
}

velmora::Result<Json, JsonError> write_field(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  // A map field also counts as repeated, so testing is_repeated first would write it as an array
  // of entries.
  if (f->is_map()) {
    Json object = Json::object();
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      VELMORA_TRY(Json v, write_value(entry, entry.GetReflection(), value, -1));
      // Assigning by key means that if two entries have the same key text, the later value stays.
      object[map_key_text(entry, key)] = std::move(v);
    }
    return object;
  }
  if (f->is_repeated()) {
    Json array = Json::array();
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      VELMORA_TRY(Json v, write_value(m, r, f, i));
      array.push_back(std::move(v));
    }
    return array;
  }
  // An unset field with presence is written as null. One without presence always has a value, so
  // its default, such as 0 or an empty string, is written out.
  if (f->has_presence() && !r->HasField(m, f)) return Json(nullptr);
  return write_value(m, r, f, -1);
}

velmora::Result<Json, JsonError> write_message(const Message& m) {
  const MessagePlan& plan = plan_for(m.GetDescriptor());
  // A Timestamp is written as one RFC 3339 string instead of an object with its two fields.
  if (plan.is_timestamp) return write_timestamp(m);
  const Reflection* r = m.GetReflection();
  Json object = Json::object();
  // Each slot of the plan gets a key, even when its value is null or empty. A strict reader, which
  // insists on certain keys, therefore finds them in this output.
  for (const FieldSlot& slot : plan.record_order) {
    if (slot.oneof != nullptr) {
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, slot.oneof);
      // An unset oneof becomes null; a set one becomes an object with a single key, the member's
      // name, as read_oneof expects.
      if (set == nullptr) {
        object[slot.key] = nullptr;
        continue;
      }
      VELMORA_TRY(Json v, write_value(m, r, set, -1));
      Json alternative = Json::object();
      for (const auto& [name, member] : slot.alternatives) {
        if (member == set) alternative[name] = std::move(v);
      }
      object[slot.key] = std::move(alternative);
    } else {
      VELMORA_TRY(Json v, write_field(m, r, slot.field));
      object[slot.key] = std::move(v);
    }
  }
  return object;
}

// ---------------------------------------------------------------------------------------------------- reading

// An integer within [min, max] of the kind named `expected` ("u32", "i64", ...).
template <class T>
velmora::Result<T, JsonError> read_integer(const Json& v, std::string_view expected) {
  // Json can hold a non-negative integer as signed or unsigned, depending on how the value was
  // made. Both go through the unsigned comparison, which covers the full u64 range: 300 read as u8
  // exceeds 255 and is a range error.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto u = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return velmora::err(range_error(u, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    // Negative from here on.
    auto i = v.get<std::int64_t>();
    // A negative number does not fit an unsigned T whatever its size; for a signed T only the
    // lower bound is left to check, so -2147483649 fails as i32.
    if (std::is_unsigned_v<T> || i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return velmora::err(range_error(i, expected));
    }
    return static_cast<T>(i);
  }
  // Floats end up here even when they are whole: 3.0 is a type error, not the integer 3.
  return velmora::err(type_error(v, expected));
}

velmora::Result<double, JsonError> read_number(const Json& v, std::string_view expected) {
  // Integers are accepted too, so 1 and 1.0 both read as a floating-point value.
  if (v.is_number()) return v.get<double>();
  return velmora::err(type_error(v, expected));
}

Status read_message(Message& m, const Json& v);

Status read_timestamp(Message& m, const Json& v) {
  // Only the text form is accepted; an object with seconds and nanos is refused.
  if (!v.is_string()) return invalid_type(v, "Timestamp in RFC3339 format");
  const std::string& text = v.get_ref<const std::string&>();
  std::string reason;
  auto instant = json_text::parse_rfc3339(text, reason);
  if (!instant) return fail("Failed to parse " + text + " as datetime: " + reason);
  const Reflection* r = m.GetReflection();
  r->SetInt64(&m, m.GetDescriptor()->FindFieldByNumber(1), instant->seconds);
  r->SetInt32(&m, m.GetDescriptor()->FindFieldByNumber(2), instant->nanos);
  return {};
}

// One value of a non-message field into m (set, or added when `add`).
Status read_scalar(Message& m, const Reflection* r, const FieldDescriptor* f, const Json& v, bool add) {
  // The names such as \"i32\" and \"u64\" go into the error texts. `add` must be true exactly for
  // repeated fields, since protobuf rejects Set on a repeated field and Add on a singular one.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      VELMORA_TRY(auto x, read_integer<std::int32_t>(v, "i32"));
      add ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // The number is checked against the i32 range only, not against the values the enum defines.
      VELMORA_TRY(auto x, read_integer<std::int32_t>(v, "i32"));
      add ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      VELMORA_TRY(auto x, read_integer<std::int64_t>(v, "i64"));
      add ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      VELMORA_TRY(auto x, read_integer<std::uint32_t>(v, "u32"));
      add ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      VELMORA_TRY(auto x, read_integer<std::uint64_t>(v, "u64"));
      add ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      add ? r->AddBool(&m, f, v.get<bool>()) : r->SetBool(&m, f, v.get<bool>());
      return {};
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      VELMORA_TRY(double x, read_number(v, "f32"));
      add ? r->AddFloat(&m, f, static_cast<float>(x)) : r->SetFloat(&m, f, static_cast<float>(x));
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      VELMORA_TRY(double x, read_number(v, "f64"));
      add ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string value;
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        // Bytes are read in the form write_value gives them, an array of integers from 0 to 255.
        // An element such as 256 fails the whole read before the field is touched, because `value`
        // is stored only at the end.
        if (!v.is_array()) return invalid_type(v, "a sequence");
        value.reserve(v.size());
        for (const Json& element : v) {
          VELMORA_TRY(auto byte, read_integer<std::uint8_t>(element, "u8"));
          value.push_back(static_cast<char>(byte));
        }
      } else {
        if (!v.is_string()) return invalid_type(v, "a string");
        value = v.get<std::string>();
      }
      add ? r->AddString(&m, f, std::move(value)) : r->SetString(&m, f, std::move(value));
      return {};
    }
    // Messages are routed to read_message by read_value beforehand, so reaching this case ends in
    // the error below.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return fail("unsupported field type");
}

// One value of field f: a message is read whole (null is no message here), a scalar as above.
Status read_value(Message& m, const Reflection* r, const FieldDescriptor* f, const Json& v, bool add) {
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // The submessage is created before its content is read. An empty object can therefore mark the
    // field as set, and a failed read leaves a partly filled submessage in m.
    Message* sub = add ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
    return read_message(*sub, v);
  }
  return read_scalar(m, r, f, v, add);
}

// A map key as text: integer keys must be one JSON integer written alone.
Status set_map_key(Message& entry, const FieldDescriptor* key, const std::string& text) {
  const Reflection* r = entry.GetReflection();
  if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    r->SetString(&entry, key, text);
    return {};
  }
  if (key->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
    // Only these two exact spellings count; \"True\" or \"1\" is an error.
    if (text != "true" && text != "false") return fail("invalid value: expected key to be a boolean in quotes");
    r->SetBool(&entry, key, text == "true");
    return {};
  }
  const std::string numeric_key = "invalid value: expected key to be a number in quotes";
  // The first character alone already rules out an empty key, a leading space and a plus sign.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return fail(numeric_key);
  // The JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::size_t pos = text[0] == '-' ? 1 : 0;
  std::size_t int_start = pos;
  // After a leading zero no further digit is consumed, so \"07\" stops at position 1 and fails the
  // length check below.
  if (pos < text.size() && text[pos] == '0') {
    ++pos;
  } else {
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  // Catches a minus sign with no digit after it.
  if (pos == int_start) return fail(numeric_key);
  // Fractions and exponents are still scanned to the end, so \"1.5\" is reported as a float where
  // an integer was expected, while \"1.x\" is reported as no number at all.
  bool fractional = false;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return fail(numeric_key);
    fractional = true;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return fail(numeric_key);
    fractional = true;
  }
  // Text left over after a complete number, such as the space in \"5 \", makes the key invalid.
  if (pos != text.size()) return fail(numeric_key);
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing.
  Json number = Json::parse(text, nullptr, false);
  // An integer beyond 64 bits, such as 18446744073709551616, is parsed as a float and is refused
  // here too. If parsing gave no number at all, strtod supplies the value for the error text.
  if (fractional || number.is_number_float() || number.is_discarded()) {
    double d = number.is_number() ? number.get<double>() : std::strtod(text.c_str(), nullptr);
    return fail(velmora::invalid_type(velmora::found_float(d, velmora::FloatForm::Positional16),
                                      key->cpp_type() == FieldDescriptor::CPPTYPE_UINT32   ? "u32"
                                      : key->cpp_type() == FieldDescriptor::CPPTYPE_UINT64 ? "u64"
                                      : key->cpp_type() == FieldDescriptor::CPPTYPE_INT32  ? "i32"
                                                                                           : "i64"));
  }
  // What is left is an integer, and read_scalar checks its range for the key's type: \"-1\" for a
  // u32 key is a range error.
  return read_scalar(entry, r, key, number, false);
}

Status read_map(Message& m, const Reflection* r, const FieldDescriptor* f, const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  // Position of the entry whose key text is \"0\", or -1 while there is none. Bool and string keys
  // do not produce a match.
  int zero_key_entry = -1;
  for (auto member = v.begin(); member != v.end(); ++member) {
    // A map is filled through its repeated view: an entry is appended, then its key and value are
    // set in place. If either fails, the read stops with that entry still in m.
    Message* entry = r->AddMessage(&m, f);
    VELMORA_TRY_VOID(set_map_key(*entry, key, member.key()));
    VELMORA_TRY_VOID(read_value(*entry, entry->GetReflection(), value, member.value(), false));
    // Keys are unique texts, so two entries can share an integer key only as "-0" and "0"; the later one wins.
    if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING && map_key_text(*entry, key) == "0") {
      int last = r->FieldSize(m, f) - 1;
      if (zero_key_entry >= 0) {
        // With \"-0\" at position 0 and \"0\" at position 1, the swap puts the newer entry at 0
        // and RemoveLast drops the older. The remembered position stays right, and the map does
        // not keep two entries for one key.
        r->SwapElements(&m, f, zero_key_entry, last);
        r->RemoveLast(&m, f);
      } else {
        zero_key_entry = last;
      }
    }
  }
  return {};
}

Status read_oneof(Message& m, const Reflection* r, const FieldSlot& slot, const Json& v) {
  // Null is how write_message shows an unset oneof, so nothing is set.
  if (v.is_null()) return {};
  auto alternative_named = [&](const std::string& name) -> const FieldDescriptor* {
    for (const auto& [alt, member] : slot.alternatives) {
      if (alt == name) return member;
    }
    return nullptr;
  };
  auto unknown_variant = [&](const std::string& name) {
    std::vector<std::string> members;
    for (const auto& alt : slot.alternatives) members.push_back(alt.first);
    return velmora::err(oneof_key_error(name, members));
  };
  if (v.is_object()) {
    // The single key names the member. An empty object names none and two keys would name two, so
    // both are refused.
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto only = v.begin();
    const FieldDescriptor* member = alternative_named(only.key());
    if (member == nullptr) return Status(unknown_variant(only.key()));
    return read_value(m, r, member, only.value(), false);
  }
  if (v.is_string()) {
    const std::string& name = v.get_ref<const std::string&>();
    // A bare string can name a member but has no value for it. A known name gets this error; an
    // unknown one gets the list of valid names.
    if (alternative_named(name) != nullptr) return fail("invalid type: unit variant, expected newtype variant");
    return Status(unknown_variant(name));
  }
  return invalid_type(v, "string or map");
}

Status read_slot(Message& m, const Reflection* r, const FieldSlot& slot, const Json& v) {
  if (slot.oneof != nullptr) return read_oneof(m, r, slot, v);
  const FieldDescriptor* f = slot.field;
  // Maps are tested ahead of lists for the same reason as in write_field: both report is_repeated.
  if (f->is_map()) return read_map(m, r, f, v);
  if (f->is_repeated()) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // Elements are added behind those the field already holds. Null is not taken as an empty list;
    // it fails the array check above.
    for (const Json& element : v) {
      VELMORA_TRY_VOID(read_value(m, r, f, element, true));
    }
    return {};
  }
  if (f->has_presence() && v.is_null()) return {};  // absent
  return read_value(m, r, f, v, false);
}

// Fields whose key may be missing from a strictly read object: those with presence.
bool may_be_missing(const FieldSlot& slot) {
  // Lists, maps and scalars without presence must have their key in strict reading, even when they
  // are empty or zero.
  return slot.oneof != nullptr || (!slot.field->is_repeated() && slot.field->has_presence());
}

Status read_message(Message& m, const Json& v) {
  const MessagePlan& plan = plan_for(m.GetDescriptor());
  if (plan.is_timestamp) return read_timestamp(m, v);
  const Reflection* r = m.GetReflection();
  if (v.is_object()) {
    // Marks by slot position which fields had a key. A null value counts as seen, so the check
    // below is about missing keys, not missing values.
    std::vector<bool> seen(plan.record_order.size(), false);
    for (auto member = v.begin(); member != v.end(); ++member) {
      auto it = plan.key_index.find(member.key());
      if (it == plan.key_index.end()) continue;  // not a field: skipped with whatever it holds
      seen[it->second] = true;
      VELMORA_TRY_VOID(read_slot(m, r, plan.record_order[it->second], member.value()));
    }
    // Runs after all members are read, so a bad value is reported before a missing key. Lenient
    // plans skip it and leave the missing fields as they were.
    if (!plan.lenient_json) {
      for (std::size_t i = 0; i < plan.record_order.size(); ++i) {
        if (!seen[i] && !may_be_missing(plan.record_order[i])) {
          return fail(velmora::missing_field(plan.record_order[i].key));
        }
      }
    }
    return {};
  }
  // A message may also be an array holding its fields in record_order, without names.
  if (v.is_array()) {
    std::size_t n = plan.record_order.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.size()) {
        // A strict plan needs an element for each slot, including those with presence, for which
        // null can stand. Given [1,2] for three slots, the loop fails at i = 2 and reports a
        // length of 2; a lenient plan stops there and accepts it.
        if (plan.lenient_json) break;
        return fail(velmora::invalid_length(i, length_expectation(plan)));
      }
      VELMORA_TRY_VOID(read_slot(m, r, plan.record_order[i], v[i]));
    }
    // Surplus elements are refused under lenient plans too, but only after the first n have been
    // read into m.
    if (v.size() > n) return fail(velmora::invalid_length(v.size(), "fewer elements in array"));
    return {};
  }
  return invalid_type(v, struct_expectation(plan));
}

}  // namespace

velmora::Result<Json, JsonError> to_json(const google::protobuf::Message& message) { return write_message(message); }

velmora::Result<void, JsonError> read_json(google::protobuf::Message& message, const Json& value) {
  // The message is not cleared first, and an error can leave it partly filled. Callers wanting
  // just the content of `value` should pass an empty message and drop it on failure.
  return read_message(message, value);
}

JsonError oneof_key_error(std::string_view key, const std::vector<std::string>& members) {
  return JsonError{velmora::unknown_variant(key, members)};
}

std::string describe_json_value(const Json& value) {
  // Goes by the kind Json stores, so signed and unsigned integers are fetched in their own type
  // and large unsigned values stay exact. The default covers the kinds that JSON text cannot
  // express.
  switch (value.type()) {
    case Json::value_t::null: return std::string(velmora::kFoundNull);
    case Json::value_t::boolean: return velmora::found_boolean(value.get<bool>());
    case Json::value_t::number_integer: return velmora::found_integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return velmora::found_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return velmora::found_float(value.get<double>(), velmora::FloatForm::Positional16);
    case Json::value_t::string: return velmora::found_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return std::string(velmora::kFoundSequence);
    case Json::value_t::object: return std::string(velmora::kFoundMap);
    default: return "value";
  }
}

}  // namespace tarnwick::proto
