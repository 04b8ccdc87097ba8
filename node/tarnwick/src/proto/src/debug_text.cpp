/*
 * Renders a protobuf message as one line of text in the shape Name { key: value }, hiding the
 * content of fields marked as redacted. Names, field order and redaction come from the message's
 * plan, and the values are read through reflection. The printer goes from message to field to
 * value and back to message for nested ones, appending to a single string as it goes. Map entries
 * are sorted by key, so the text does not depend on the map's own iteration order.
 */
#include "tarnwick/proto/debug_text.hpp"

#include <algorithm>
#include <vector>

#include <google/protobuf/reflection.h>

#include "map_keys.hpp"
#include "message_plan.hpp"
#include "tarnwick/proto/schema_names.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/base/float_text.hpp"

namespace tarnwick::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Output accumulates in `out` and is not cleared, so one Printer serves one rendering. Text needed
// apart from it, such as a map key, takes a Printer of its own.
class Printer {
 public:
  std::string out;

  void message(const Message& m) {
    const MessagePlan& plan = plan_for(m.GetDescriptor());
    const Reflection* r = m.GetReflection();
    out += plan.record_name;
    // A message type without fields prints as its bare name, with no braces.
    if (plan.record_order.empty()) return;
    out += " { ";
    bool first = true;
    for (const FieldSlot& slot : plan.record_order) {
      if (!first) out += ", ";
      first = false;
      out += slot.key;
      out += ": ";
      if (slot.oneof != nullptr) {
        // A oneof takes one slot however many members it has: None, or Some(member(value)) for the
        // member that is set.
        const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, slot.oneof);
        if (set == nullptr) {
          out += "None";
          continue;
        }
        out += "Some(";
        // Finds the printed name of the set member. Comparing pointers is enough, since a
        // descriptor exists once in its pool.
        for (const auto& [name, member] : slot.alternatives) {
          if (member == set) out += name;
        }
        out += '(';
        value(m, r, set, -1);
        out += "))";
      } else {
        field(m, r, slot);
      }
    }
    out += " }";
  }

 private:
  void field(const Message& m, const Reflection* r, const FieldSlot& slot) {
    const FieldDescriptor* f = slot.field;
    // Maps must be tested first, because protobuf reports a map field as repeated as well.
    if (f->is_map()) {
      map(m, r, f);
    } else if (f->is_repeated()) {
      // A redacted list reveals only whether it is empty, not its length or elements.
      if (slot.redacted) {
        out += r->FieldSize(m, f) == 0 ? "[]" : "<redacted>";
        return;
      }
      out += '[';
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (i > 0) out += ", ";
        value(m, r, f, i);
      }
      out += ']';
    } else if (f->has_presence()) {
      if (!r->HasField(m, f)) {
        out += "None";
        return;
      }
      out += "Some(";
      // Redaction happens inside Some(...), so the text still tells a set field from an unset one.
      if (slot.redacted) {
        out += "<redacted>";
      } else {
        value(m, r, f, -1);
      }
      out += ')';
    } else if (slot.redacted) {
      // Without presence, an empty redacted string prints as \"\" and empty bytes as [], which
      // reveals only that there is nothing in them. A number prints as <redacted> even when it is
      // 0.
      std::string scratch;
      out += f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && r->GetStringReference(m, f, &scratch).empty()
                 ? (f->type() == FieldDescriptor::TYPE_BYTES ? "[]" : "\"\"")
                 : "<redacted>";
    } else {
      value(m, r, f, -1);
    }
  }

  void map(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* val = f->message_type()->map_value();
    // Pairs each key's text with a pointer to its entry. The pointers refer into m, which must
    // stay unchanged until the loop below has printed the values.
    std::vector<std::pair<std::string, const Message*>> entries;
    bool string_keys = key->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = entry.GetReflection();
      // String keys are stored raw and quoted only when printed. Other keys are rendered at once
      // by a separate Printer, so nothing reaches `out` before the sort.
      if (string_keys) {
        entries.emplace_back(er->GetString(entry, key), &entry);
      } else {
        Printer p;
        p.value(entry, er, key, -1);
        entries.emplace_back(p.out, &entry);
      }
    }
    // The comparison looks at the key fields of the entries, not at the rendered text, where
    // \"10\" would come before \"2\".
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      return compare_map_keys(*a.second, *b.second, key) < 0;
    });
    out += '{';
    bool first = true;
    for (const auto& [text, entry] : entries) {
      if (!first) out += ", ";
      first = false;
      out += string_keys ? velmora::quote_debug(text) : text;
      out += ": ";
      value(*entry, entry->GetReflection(), val, -1);
    }
    out += '}';
  }

  void value(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
    // A negative index means the singular value, otherwise the element at that index. The sign
    // must fit the field, because protobuf treats a singular getter on a repeated field, or the
    // reverse, as a fatal usage error.
    bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // The float's own shortest digits ("0.1", "1e-7"), laid out as doubles are.
        out += velmora::format_float(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f),
                                     velmora::FloatForm::Positional16);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out += velmora::format_float(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f),
                                     velmora::FloatForm::Positional16);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        // A number the enum does not define has no descriptor and is printed as the number itself.
        const auto* named = f->enum_type()->FindValueByNumber(number);
        out += named != nullptr ? std::string(enum_value_schema_name(named)) : std::to_string(number);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // The getter may return a reference to `scratch`, so the string has to live as long as `s`
        // is in use.
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out += '[';
          for (std::size_t i = 0; i < s.size(); ++i) {
            if (i > 0) out += ", ";
            // Without the cast a byte of 0xff could print as -1 where char is signed; it prints as
            // 255.
            out += std::to_string(static_cast<unsigned char>(s[i]));
          }
          out += ']';
        } else {
          out += velmora::quote_debug(s);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
        break;
    }
  }
};

}  // namespace

std::string debug_text(const google::protobuf::Message& message) {
  Printer printer;
  printer.message(message);
  return printer.out;
}

}  // namespace tarnwick::proto
