// The deterministic writer of the wire form.
//
// One walk over the message serves two passes: the first only counts bytes and records the length of every
// embedded message and packed list in visiting order, the second writes into a buffer reserved with the exact
// total and takes those lengths back in the same order, so nothing is measured twice and the output never
// reallocates.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>

#include "map_keys.hpp"
#include "message_plan.hpp"
#include "tarnwick/proto/wire.hpp"
#include "wire_format.hpp"

namespace tarnwick::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
namespace protowire = wire::protowire;

std::uint64_t tag_of(int number, std::uint32_t wire_type) {
  return protowire::make_tag(static_cast<std::uint32_t>(number), wire_type);
}

// Appends `size` bytes of `m` written by libprotobuf, with the sizes its ByteSizeLong() cached. A record holding
// maps is written deterministically (entries in ascending key order, as ours).
void write_native(const Message& m, std::size_t size, bool with_maps, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + size);
  auto* begin = reinterpret_cast<std::uint8_t*>(&out[at]);
  if (!with_maps) {
    m.SerializeWithCachedSizesToArray(begin);
    return;
  }
  google::protobuf::io::ArrayOutputStream array(begin, static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&array);
  coded.SetSerializationDeterministic(true);
  m.SerializeWithCachedSizes(&coded);
}

class SizeSink {
 public:
  std::vector<std::size_t> lengths;

  void key(int number, std::uint32_t wire_type) { total_ += protowire::varint_size(tag_of(number, wire_type)); }
  void varint(std::uint64_t v) { total_ += protowire::varint_size(v); }
  void fixed32(std::uint32_t) { total_ += 4; }
  void fixed64(std::uint64_t) { total_ += 8; }
  void bytes(std::string_view b) { total_ += protowire::varint_size(b.size()) + b.size(); }

  // A length-delimited entry (an embedded message or a packed list) whose body `body` writes; when
  // `skip_if_empty` an empty body writes nothing, not even its key.
  template <class Body>
  void nested(int number, bool skip_if_empty, Body&& body) {
    std::size_t slot = lengths.size();
    lengths.push_back(0);
    std::size_t outer = total_;
    total_ = 0;
    body();
    std::size_t inner = total_;
    total_ = outer;
    lengths[slot] = inner;
    if (skip_if_empty && inner == 0) return;
    key(number, protowire::kLengthDelimited);
    total_ += protowire::varint_size(inner) + inner;
  }

  // A record that libprotobuf's generated serializer writes byte for byte as we would.
  void native(const Message& m, bool) { total_ += m.ByteSizeLong(); }

  std::size_t total() const { return total_; }

 private:
  std::size_t total_ = 0;
};

class WriteSink {
 public:
  WriteSink(std::string& out, const std::vector<std::size_t>& lengths) : out_(out), lengths_(lengths) {}

  void key(int number, std::uint32_t wire_type) { protowire::append_varint(out_, tag_of(number, wire_type)); }
  void varint(std::uint64_t v) { protowire::append_varint(out_, v); }
  void fixed32(std::uint32_t v) { protowire::append_fixed32(out_, v); }
  void fixed64(std::uint64_t v) { protowire::append_fixed64(out_, v); }
  void bytes(std::string_view b) {
    protowire::append_varint(out_, b.size());
    out_.append(b.data(), b.size());
  }

  // Writes with the sizes the SizeSink's ByteSizeLong() left cached in the record.
  void native(const Message& m, bool with_maps) {
    write_native(m, static_cast<std::size_t>(m.GetCachedSize()), with_maps, out_);
  }

  template <class Body>
  void nested(int number, bool skip_if_empty, Body&& body) {
    std::size_t inner = lengths_[cursor_++];
    // An empty body wrote nothing and so recorded no lengths of its own: it can be left out whole.
    if (skip_if_empty && inner == 0) return;
    key(number, protowire::kLengthDelimited);
    protowire::append_varint(out_, inner);
    body();
  }

 private:
  std::string& out_;
  const std::vector<std::size_t>& lengths_;
  std::size_t cursor_ = 0;
};

template <class Sink>
void emit_message(const Message& m, Sink& sink);

template <class Sink>
void emit_unknown_field(const UnknownField& u, Sink& sink);

template <class Sink>
void emit_unknown_set(const UnknownFieldSet& set, Sink& sink) {
  for (int i = 0; i < set.field_count(); ++i) emit_unknown_field(set.field(i), sink);
}

template <class Sink>
void emit_unknown_field(const UnknownField& u, Sink& sink) {
  switch (u.type()) {
    case UnknownField::TYPE_VARINT:
      sink.key(u.number(), protowire::kVarint);
      sink.varint(u.varint());
      break;
    case UnknownField::TYPE_FIXED32:
      sink.key(u.number(), protowire::kFixed32);
      sink.fixed32(u.fixed32());
      break;
    case UnknownField::TYPE_FIXED64:
      sink.key(u.number(), protowire::kFixed64);
      sink.fixed64(u.fixed64());
      break;
    case UnknownField::TYPE_LENGTH_DELIMITED:
      sink.key(u.number(), protowire::kLengthDelimited);
      sink.bytes(u.length_delimited());
      break;
    case UnknownField::TYPE_GROUP:
      sink.key(u.number(), protowire::kStartGroup);
      emit_unknown_set(u.group(), sink);
      sink.key(u.number(), protowire::kEndGroup);
      break;
  }
}

// The varint (or fixed) form of value `index` of a scalar field; index < 0 for a singular field.
template <class Sink>
void emit_scalar(const Message& m, const Reflection* r, const FieldDescriptor* f, int index, Sink& sink) {
  bool rep = index >= 0;
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
      sink.varint(static_cast<std::uint64_t>(
          static_cast<std::int64_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f))));
      break;
    case FieldDescriptor::TYPE_ENUM:
      sink.varint(static_cast<std::uint64_t>(
          static_cast<std::int64_t>(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f))));
      break;
    case FieldDescriptor::TYPE_SINT32:
      sink.varint(protowire::zigzag_encode32(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      sink.fixed32(static_cast<std::uint32_t>(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      break;
    case FieldDescriptor::TYPE_INT64:
      sink.varint(static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
      break;
    case FieldDescriptor::TYPE_SINT64:
      sink.varint(protowire::zigzag_encode64(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      sink.fixed64(static_cast<std::uint64_t>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
      break;
    case FieldDescriptor::TYPE_UINT32:
      sink.varint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::TYPE_FIXED32:
      sink.fixed32(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::TYPE_UINT64:
      sink.varint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::TYPE_FIXED64:
      sink.fixed64(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::TYPE_BOOL:
      sink.varint((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0);
      break;
    case FieldDescriptor::TYPE_FLOAT: {
      float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      sink.fixed32(bits);
      break;
    }
    case FieldDescriptor::TYPE_DOUBLE: {
      double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      sink.fixed64(bits);
      break;
    }
    default:
      break;
  }
}

// Whether a singular field without presence differs from its default (only such fields are written).
bool differs_from_default(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) != 0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) != 0.0f;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) != 0.0;
    case FieldDescriptor::CPPTYPE_STRING: return !r->GetStringReference(m, f, nullptr).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE: return r->HasField(m, f);
  }
  return false;
}

// A singular value of field f (scalar, string or message) with its key.
template <class Sink>
void emit_singular(const Message& m, const Reflection* r, const FieldDescriptor* f, Sink& sink) {
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    const Message& sub = r->GetMessage(m, f);
    sink.nested(f->number(), false, [&] { emit_message(sub, sink); });
  } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    sink.key(f->number(), protowire::kLengthDelimited);
    std::string scratch;
    sink.bytes(r->GetStringReference(m, f, &scratch));
  } else {
    sink.key(f->number(), wire::wire_type_of(f));
    emit_scalar(m, r, f, -1, sink);
  }
}

template <class Sink>
void emit_field(const Message& m, const Reflection* r, const FieldDescriptor* f, Sink& sink) {
  if (f->is_map()) {
    int n = r->FieldSize(m, f);
    if (n == 0) return;
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    std::vector<const Message*> entries;
    entries.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) entries.push_back(&r->GetRepeatedMessage(m, f, i));
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Message* a, const Message* b) { return compare_map_keys(*a, *b, key) < 0; });
    for (const Message* entry : entries) {
      const Reflection* er = entry->GetReflection();
      sink.nested(f->number(), false, [&] {
        if (differs_from_default(*entry, er, key)) emit_singular(*entry, er, key, sink);
        if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // A value record with every field at its default is left out of the entry.
          const Message& v = er->GetMessage(*entry, value);
          sink.nested(value->number(), true, [&] { emit_message(v, sink); });
        } else if (differs_from_default(*entry, er, value)) {
          emit_singular(*entry, er, value, sink);
        }
      });
    }
    return;
  }
  if (f->is_repeated()) {
    int n = r->FieldSize(m, f);
    if (n == 0) return;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int i = 0; i < n; ++i) {
        const Message& sub = r->GetRepeatedMessage(m, f, i);
        sink.nested(f->number(), false, [&] { emit_message(sub, sink); });
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      std::string scratch;
      for (int i = 0; i < n; ++i) {
        sink.key(f->number(), protowire::kLengthDelimited);
        sink.bytes(r->GetRepeatedStringReference(m, f, i, &scratch));
      }
    } else if (f->is_packed()) {
      // One length-delimited entry, measured once like an embedded message.
      sink.nested(f->number(), false, [&] {
        for (int i = 0; i < n; ++i) emit_scalar(m, r, f, i, sink);
      });
    } else {
      for (int i = 0; i < n; ++i) {
        sink.key(f->number(), wire::wire_type_of(f));
        emit_scalar(m, r, f, i, sink);
      }
    }
    return;
  }
  bool present = f->has_presence() ? r->HasField(m, f) : differs_from_default(m, r, f);
  if (present) emit_singular(m, r, f, sink);
}

template <class Sink>
void emit_slot(const Message& m, const Reflection* r, const FieldSlot& slot, Sink& sink) {
  if (slot.oneof != nullptr) {
    // A set alternative is written whatever it holds.
    const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, slot.oneof);
    if (set != nullptr) emit_singular(m, r, set, sink);
  } else {
    emit_field(m, r, slot.field, sink);
  }
}

// False while encode_reflective() runs, so tests can compare both ways of writing.
thread_local bool hand_to_libprotobuf = true;

enum class Native { kNo, kPlain, kWithMaps };

// Generated records of such types are written by libprotobuf's generated code, which is many times faster than
// reflection: types it writes as we do, and types whose only difference is in map entries, when the check
// registered for the type finds no entry with a default key or value. Dynamic messages (which keep unknown
// fields) always take the reflective way.
Native written_by_libprotobuf(const Message& m, const Reflection* r, const MessagePlan& plan,
                              const UnknownFieldSet& unknown) {
  if (!hand_to_libprotobuf || !plan.same_bytes_but_map_defaults || !unknown.empty() ||
      r->GetMessageFactory() != google::protobuf::MessageFactory::generated_factory()) {
    return Native::kNo;
  }
  if (plan.same_bytes_as_libprotobuf) return Native::kPlain;
  auto* check = plan.map_entry_check.load(std::memory_order_acquire);
  return check != nullptr && check(m) ? Native::kWithMaps : Native::kNo;
}

template <class Sink>
void emit_message(const Message& m, Sink& sink) {
  const Reflection* r = m.GetReflection();
  const MessagePlan& plan = plan_for(m.GetDescriptor());
  const UnknownFieldSet& unknown = r->GetUnknownFields(m);
  if (const Native native = written_by_libprotobuf(m, r, plan, unknown); native != Native::kNo) {
    sink.native(m, native == Native::kWithMaps);
    return;
  }
  if (unknown.empty()) {
    for (const FieldSlot& slot : plan.wire_order) emit_slot(m, r, slot, sink);
    return;
  }
  // Kept unknown fields take their place among the known ones by number; entries of one number stay in the
  // order in which they were read.
  std::vector<int> order(static_cast<std::size_t>(unknown.field_count()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return unknown.field(a).number() < unknown.field(b).number(); });
  std::size_t next = 0;
  for (const FieldSlot& slot : plan.wire_order) {
    while (next < order.size() && unknown.field(order[next]).number() < slot.number) {
      emit_unknown_field(unknown.field(order[next++]), sink);
    }
    emit_slot(m, r, slot, sink);
  }
  while (next < order.size()) emit_unknown_field(unknown.field(order[next++]), sink);
}

struct Measured {
  std::size_t total;
  std::vector<std::size_t> lengths;
};

Measured measure(const Message& m) {
  SizeSink sizer;
  emit_message(m, sizer);
  return {sizer.total(), std::move(sizer.lengths)};
}

}  // namespace

std::size_t encoded_len(const google::protobuf::Message& message) { return measure(message).total; }

void encode_append(const google::protobuf::Message& message, std::string& out) {
  // A record libprotobuf writes whole is handed to it at once: its type is looked at once, not in both passes.
  const Reflection* r = message.GetReflection();
  if (const Native native =
          written_by_libprotobuf(message, r, plan_for(message.GetDescriptor()), r->GetUnknownFields(message));
      native != Native::kNo) {
    write_native(message, message.ByteSizeLong(), native == Native::kWithMaps, out);
    return;
  }
  Measured measured = measure(message);
  out.reserve(out.size() + measured.total);
  WriteSink writer(out, measured.lengths);
  emit_message(message, writer);
}

std::string encode(const google::protobuf::Message& message) {
  std::string out;
  encode_append(message, out);
  return out;
}

namespace {
std::string& spare_encode_buffer() {
  thread_local std::string spare;
  return spare;
}
}  // namespace

std::string encode_reusing(const google::protobuf::Message& message) {
  std::string out = std::move(spare_encode_buffer());
  spare_encode_buffer() = std::string();
  out.clear();
  encode_append(message, out);
  return out;
}

void give_back_encoded(std::string&& bytes) {
  constexpr std::size_t kKeptCapacity = 1024 * 1024;
  if (bytes.capacity() > kKeptCapacity) return;
  std::string& spare = spare_encode_buffer();
  if (bytes.capacity() > spare.capacity()) spare = std::move(bytes);
}

std::string encode_reflective(const google::protobuf::Message& message) {
  hand_to_libprotobuf = false;
  std::string out = encode(message);
  hand_to_libprotobuf = true;
  return out;
}

void register_map_entry_check(const google::protobuf::Descriptor* type, MapEntryCheck check) {
  plan_for(type).map_entry_check.store(check, std::memory_order_release);
}

void encode_as_field(int number, const google::protobuf::Message& message, std::string& out) {
  Measured measured = measure(message);
  const std::uint64_t tag = tag_of(number, protowire::kLengthDelimited);
  out.reserve(out.size() + protowire::varint_size(tag) + protowire::varint_size(measured.total) + measured.total);
  protowire::append_varint(out, tag);
  protowire::append_varint(out, measured.total);
  WriteSink writer(out, measured.lengths);
  emit_message(message, writer);
}

}  // namespace tarnwick::proto
