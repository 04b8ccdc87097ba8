// The strict reader of the wire form. It follows the message's descriptor field by field and stores through
// reflection, so one implementation serves the generated records and the dynamic messages alike. Generated records
// whose bytes pass the quick check of wire_precheck.hpp are built by libprotobuf's generated parser instead, which
// gives the same record for far less work; the reader keeps everything else and every error.
//
// Reads never go past the end of the whole buffer; a nested message reads its entries until its own length is
// used up and fails with "delimited length exceeded" when an entry ran past it. Errors of a known field get the
// pair (record, field) of the message that holds it; errors of the framing (keys, lengths, skipped entries) get
// none from the message in which they occur, only from the fields around it.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>

#include "map_keys.hpp"
#include "message_plan.hpp"
#include "tarnwick/proto/schema_names.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/base/utf8.hpp"
#include "wire_format.hpp"
#include "wire_precheck.hpp"

namespace tarnwick::proto {

std::string DecodeError::message() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [record, field] : stack) {
    text += record;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description;
  return text;
}

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;
using Status = velmora::Result<void, DecodeError>;
using wire::protowire::WireStatus;
namespace protowire = wire::protowire;

Status fail(std::string description) { return velmora::err(DecodeError{std::move(description), {}}); }

class Reader {
 public:
  Reader(std::string_view bytes, UnknownFields unknown)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), keep_unknown_(unknown == UnknownFields::kKeep) {}

  Status merge_top(Message& message) { return merge_entries(message, end_, protowire::kNestingLimit); }

 private:
  Status read_varint(std::uint64_t& value) {
    // Cut short or wider than 64 bits: the same message.
    if (protowire::read_varint(p_, end_, value) != WireStatus::ok) return fail("invalid varint");
    return {};
  }

  Status read_key() {
    protowire::Tag tag;
    switch (protowire::read_tag(p_, end_, tag)) {
      case WireStatus::ok: break;
      case WireStatus::tag_too_wide: return fail("invalid key value: " + std::to_string(tag.raw));
      case WireStatus::bad_wire_type: return fail("invalid wire type value: " + std::to_string(tag.wire_type));
      case WireStatus::zero_field_number: return fail("invalid tag value: 0");
      default: return fail("invalid varint");
    }
    key_number_ = tag.field_number;
    key_wire_type_ = tag.wire_type;
    return {};
  }

  static Status check_wire_type(std::uint32_t expected, std::uint32_t actual) {
    if (expected == actual) return {};
    return fail("invalid wire type: " + std::string(wire::wire_type_name(actual)) + " (expected " +
                std::string(wire::wire_type_name(expected)) + ")");
  }

  // The varint length of a length-delimited entry, which must fit in what is left of the buffer; `limit` is set
  // to where the entry's body ends.
  Status read_limit(const char*& limit) {
    switch (protowire::read_length(p_, end_, limit)) {
      case WireStatus::ok: return {};
      case WireStatus::length_too_long: return fail("buffer underflow");
      default: return fail("invalid varint");
    }
  }

  // After the entries of a body were read from the whole buffer: the last one must have ended at the body's end.
  Status check_ended_at(const char* limit) const {
    if (p_ != limit) return fail("delimited length exceeded");
    return {};
  }

  // A varint length followed by that many bytes; the bytes are returned in place.
  Status read_length_delimited(std::string_view& bytes) {
    const char* limit = nullptr;
    VELMORA_TRY_VOID(read_limit(limit));
    bytes = std::string_view(p_, static_cast<std::size_t>(limit - p_));
    p_ = limit;
    return {};
  }

  // A fixed32 value (its 4 bytes) widened to 64 bits, or a fixed64 value.
  Status read_fixed32(std::uint64_t& value) {
    std::uint32_t low = 0;
    if (protowire::read_fixed32(p_, end_, low) != WireStatus::ok) return fail("buffer underflow");
    value = low;
    return {};
  }
  Status read_fixed64(std::uint64_t& value) {
    if (protowire::read_fixed64(p_, end_, value) != WireStatus::ok) return fail("buffer underflow");
    return {};
  }

  Status read_string(const FieldDescriptor* field, std::string& out) {
    std::string_view bytes;
    VELMORA_TRY_VOID(read_length_delimited(bytes));
    if (field->type() == FieldDescriptor::TYPE_STRING && !velmora::is_valid_utf8(bytes)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(bytes.data(), bytes.size());
    return {};
  }

  // One single value of a scalar field (no strings), stored or appended through reflection.
  Status merge_scalar(Message& m, const Reflection* r, const FieldDescriptor* f, bool add) {
    std::uint64_t raw = 0;
    switch (wire::wire_type_of(f)) {
      case protowire::kVarint: {
        VELMORA_TRY_VOID(read_varint(raw));
        break;
      }
      case protowire::kFixed32: {
        VELMORA_TRY_VOID(read_fixed32(raw));
        break;
      }
      default: {
        VELMORA_TRY_VOID(read_fixed64(raw));
        break;
      }
    }
    auto low32 = static_cast<std::uint32_t>(raw);
    switch (f->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32: {
        auto v = static_cast<std::int32_t>(low32);
        add ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT32: {
        auto v = protowire::zigzag_decode32(low32);
        add ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64: {
        auto v = static_cast<std::int64_t>(raw);
        add ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_SINT64: {
        auto v = protowire::zigzag_decode64(raw);
        add ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32:
        add ? r->AddUInt32(&m, f, low32) : r->SetUInt32(&m, f, low32);
        break;
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        add ? r->AddUInt64(&m, f, raw) : r->SetUInt64(&m, f, raw);
        break;
      case FieldDescriptor::TYPE_BOOL:
        add ? r->AddBool(&m, f, raw != 0) : r->SetBool(&m, f, raw != 0);
        break;
      case FieldDescriptor::TYPE_ENUM: {
        auto v = static_cast<int>(static_cast<std::int32_t>(low32));
        add ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        float v;
        std::memcpy(&v, &low32, sizeof v);
        add ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
        break;
      }
      case FieldDescriptor::TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, &raw, sizeof v);
        add ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
        break;
      }
      default:
        return fail("unsupported field type");
    }
    return {};
  }

  // The entries of one message up to `limit`, each with `budget` for its field. Map entries are appended as they
  // come; once the message's entries are read, of each key only the entry read last is kept.
  Status merge_entries(Message& m, const char* limit, int budget) {
    // Looked up once per message: for generated records each call goes through their descriptor assignment.
    const auto* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    const bool outer_added_map_entry = added_map_entry_;
    added_map_entry_ = false;
    while (p_ < limit) {
      VELMORA_TRY_VOID(read_key());
      VELMORA_TRY_VOID(merge_field(m, d, r, key_number_, key_wire_type_, budget));
    }
    if (added_map_entry_) drop_replaced_map_entries(m, d, r);
    added_map_entry_ = outer_added_map_entry;
    return {};
  }

  // Of the entries of each map field that share a key, all but the one read last. Sorting once keeps this at
  // n log n; searching the field for every entry read made a large map from a peer cost quadratic time.
  static void drop_replaced_map_entries(Message& m, const google::protobuf::Descriptor* d, const Reflection* r) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (!f->is_map()) continue;
      const int n = r->FieldSize(m, f);
      if (n < 2) continue;
      const FieldDescriptor* key = f->message_type()->map_key();
      auto key_order = [&](int a, int b) {
        return compare_map_keys(r->GetRepeatedMessage(m, f, a), r->GetRepeatedMessage(m, f, b), key);
      };
      std::vector<int> order(static_cast<std::size_t>(n));
      std::iota(order.begin(), order.end(), 0);
      // Stable: entries of one key stay in the order read, the last of them last.
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key_order(a, b) < 0; });
      std::vector<bool> keep(static_cast<std::size_t>(n), true);
      bool any_replaced = false;
      for (std::size_t j = 0; j + 1 < order.size(); ++j) {
        if (key_order(order[j], order[j + 1]) == 0) {
          keep[static_cast<std::size_t>(order[j])] = false;
          any_replaced = true;
        }
      }
      if (!any_replaced) continue;
      int kept = 0;
      for (int j = 0; j < n; ++j) {
        if (!keep[static_cast<std::size_t>(j)]) continue;
        if (j != kept) r->SwapElements(&m, f, kept, j);
        ++kept;
      }
      for (int j = kept; j < n; ++j) r->RemoveLast(&m, f);
    }
  }

  // The body of an embedded message: length, then entries until exactly that many bytes are used.
  Status merge_message_body(Message& sub, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    const char* limit = nullptr;
    VELMORA_TRY_VOID(read_limit(limit));
    VELMORA_TRY_VOID(merge_entries(sub, limit, budget - 1));
    return check_ended_at(limit);
  }

  // One map entry (key as field 1, value as field 2), appended; merge_entries drops the entries it replaces.
  Status merge_map_entry(Message& m, const Reflection* r, const FieldDescriptor* f, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    Message* entry = r->AddMessage(&m, f);
    const Reflection* er = entry->GetReflection();
    const FieldDescriptor* key_field = f->message_type()->map_key();
    const FieldDescriptor* value_field = f->message_type()->map_value();
    const char* limit = nullptr;
    VELMORA_TRY_VOID(read_limit(limit));
    while (p_ < limit) {
      VELMORA_TRY_VOID(read_key());
      std::uint32_t number = key_number_;
      std::uint32_t wire_type = key_wire_type_;
      if (number == 1) {
        VELMORA_TRY_VOID(merge_known(*entry, er, key_field, wire_type, budget - 1));
      } else if (number == 2) {
        VELMORA_TRY_VOID(merge_known(*entry, er, value_field, wire_type, budget - 1));
      } else {
        VELMORA_TRY_VOID(skip_field(wire_type, number, budget - 1, nullptr));
      }
    }
    VELMORA_TRY_VOID(check_ended_at(limit));
    added_map_entry_ = true;
    return {};
  }

  // One entry of a field the message defines; errors come back without this message's pair.
  Status merge_known(Message& m, const Reflection* r, const FieldDescriptor* f, std::uint32_t wire_type, int budget) {
    if (f->is_map()) {
      VELMORA_TRY_VOID(check_wire_type(protowire::kLengthDelimited, wire_type));
      return merge_map_entry(m, r, f, budget);
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      VELMORA_TRY_VOID(check_wire_type(protowire::kLengthDelimited, wire_type));
      Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      return merge_message_body(*sub, budget);
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      VELMORA_TRY_VOID(check_wire_type(protowire::kLengthDelimited, wire_type));
      std::string value;
      VELMORA_TRY_VOID(read_string(f, value));
      f->is_repeated() ? r->AddString(&m, f, std::move(value)) : r->SetString(&m, f, std::move(value));
      return {};
    }
    if (f->is_repeated() && wire_type == protowire::kLengthDelimited) {
      // Packed: the values one after the other, reading from the whole buffer, then the length must fit.
      const char* limit = nullptr;
      VELMORA_TRY_VOID(read_limit(limit));
      while (p_ < limit) {
        VELMORA_TRY_VOID(merge_scalar(m, r, f, true));
      }
      return check_ended_at(limit);
    }
    VELMORA_TRY_VOID(check_wire_type(wire::wire_type_of(f), wire_type));
    return merge_scalar(m, r, f, f->is_repeated());
  }

  Status merge_field(Message& m, const google::protobuf::Descriptor* d, const Reflection* r, std::uint32_t number,
                     std::uint32_t wire_type, int budget) {
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
    if (f == nullptr) {
      return skip_field(wire_type, number, budget, keep_unknown_ ? r->MutableUnknownFields(&m) : nullptr);
    }
    auto merged = merge_known(m, r, f, wire_type, budget);
    if (!merged) {
      const MessagePlan& plan = plan_for(d);
      const auto* oneof = f->real_containing_oneof();
      merged.error().stack.emplace_back(plan.record_name, oneof != nullptr ? oneof->name() : field_schema_name(f));
    }
    return merged;
  }

  // Passes over one entry of an unknown field, keeping it in `keep` when that is given.
  Status skip_field(std::uint32_t wire_type, std::uint32_t number, int budget, UnknownFieldSet* keep) {
    if (budget == 0) return fail("recursion limit reached");
    int n = static_cast<int>(number);
    std::uint64_t value = 0;
    switch (wire_type) {
      case protowire::kVarint: {
        VELMORA_TRY_VOID(read_varint(value));
        if (keep != nullptr) keep->AddVarint(n, value);
        return {};
      }
      case protowire::kFixed32: {
        VELMORA_TRY_VOID(read_fixed32(value));
        if (keep != nullptr) keep->AddFixed32(n, static_cast<std::uint32_t>(value));
        return {};
      }
      case protowire::kFixed64: {
        VELMORA_TRY_VOID(read_fixed64(value));
        if (keep != nullptr) keep->AddFixed64(n, value);
        return {};
      }
      case protowire::kLengthDelimited: {
        std::string_view bytes;
        VELMORA_TRY_VOID(read_length_delimited(bytes));
        if (keep != nullptr) keep->AddLengthDelimited(n, std::string(bytes));
        return {};
      }
      case protowire::kStartGroup: {
        UnknownFieldSet* group = keep != nullptr ? keep->AddGroup(n) : nullptr;
        for (;;) {
          VELMORA_TRY_VOID(read_key());
          if (key_wire_type_ == protowire::kEndGroup) {
            if (key_number_ != number) return fail("unexpected end group tag");
            return {};
          }
          VELMORA_TRY_VOID(skip_field(key_wire_type_, key_number_, budget - 1, group));
        }
      }
      default:
        return fail("unexpected end group tag");
    }
  }

  const char* p_;
  const char* end_;
  bool keep_unknown_;
  bool added_map_entry_ = false;  // a map entry was read for the message whose entries are being read
  std::uint32_t key_number_ = 0;
  std::uint32_t key_wire_type_ = 0;
};

}  // namespace

velmora::Result<void, DecodeError> merge_from_bytes(google::protobuf::Message& message, std::string_view bytes,
                                                    UnknownFields unknown) {
  // Well-formed records of known fields, the usual case, are built by libprotobuf's generated parser, which
  // allocates and stores far less than reflection does; everything else, and every error, takes the reader.
  if (wire::generated_parser_agrees(message, bytes)) {
    // Straight from the flat bytes, without a stream around them. (The check let through no key of 0 and no end of
    // group, the only inputs on which this and the stream's merge differ.)
    if (google::protobuf::internal::MergeFromImpl<false>(
            google::protobuf::stringpiece_internal::StringPiece(bytes.data(), bytes.size()), &message,
            google::protobuf::MessageLite::kMergePartial)) {
      return {};
    }
    // Not reached: the check accepts nothing the generated parser refuses.
    return fail("rejected by the generated parser");
  }
  Reader reader(bytes, unknown);
  return reader.merge_top(message);
}

}  // namespace tarnwick::proto
