// The strict JSON reader of the IPC messages over any text: a value it reads, written out compactly, reads back
// to the same tree (member order and repeated names kept, every number of the same kind and value; an integer zero
// read from "-0" comes back as the plain zero).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/ipc/json.hpp"
#include "velmora/base/float_text.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

namespace json = service::ipc::json;

void write(const json::Value& v, json::Writer& w) {
  switch (v.kind) {
    case json::Kind::Null: w.null(); break;
    case json::Kind::Bool: w.boolean(v.boolean); break;
    case json::Kind::Unsigned: w.unsigned_integer(v.unsigned_value); break;
    case json::Kind::Signed: w.integer(v.signed_value); break;
    case json::Kind::Float: {
      // Shortest digits, always with a fraction or an exponent, so that the text reads as a float again. The
      // writer has no 64-bit float: a null takes the place (with its separator) and the digits replace it.
      w.null();
      w.out().resize(w.out().size() - 4);
      w.out() += velmora::format_float(v.float_value, velmora::FloatForm::Compact);
      break;
    }
    case json::Kind::String: w.string(v.text); break;
    case json::Kind::Array:
      w.begin_array();
      for (const auto& item : v.items) write(item, w);
      w.end_array();
      break;
    case json::Kind::Object:
      w.begin_object();
      for (const auto& [name, member] : v.members) {
        w.key(name);
        write(member, w);
      }
      w.end_object();
      break;
  }
}

bool is_integer(const json::Value& v) { return v.kind == json::Kind::Unsigned || v.kind == json::Kind::Signed; }

bool same(const json::Value& a, const json::Value& b) {
  // "-0" reads as a signed zero and is written as "0", which reads as an unsigned one: the same integer.
  if (is_integer(a) && is_integer(b) && a.kind != b.kind) {
    const json::Value& negative = a.kind == json::Kind::Signed ? a : b;
    const json::Value& positive = a.kind == json::Kind::Signed ? b : a;
    return negative.signed_value >= 0 && static_cast<std::uint64_t>(negative.signed_value) == positive.unsigned_value;
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.boolean == b.boolean;
    case json::Kind::Unsigned: return a.unsigned_value == b.unsigned_value;
    case json::Kind::Signed: return a.signed_value == b.signed_value;
    case json::Kind::Float:
      return a.float_value == b.float_value && std::signbit(a.float_value) == std::signbit(b.float_value);
    case json::Kind::String: return a.text == b.text;
    case json::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
      }
      return true;
    case json::Kind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(velmora::testing_fuzz::text_of(data, size));
  if (!value) {
    VELMORA_FUZZ_CHECK(!value.error().message.empty());
    return 0;
  }
  json::Writer writer;
  write(*value, writer);
  const std::string text = writer.take();
  auto again = json::parse(text);
  VELMORA_FUZZ_CHECK(again.has_value());
  VELMORA_FUZZ_CHECK(same(*value, *again));
  return 0;
}
