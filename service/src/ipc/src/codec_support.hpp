#pragma once
// Shared pieces of the payload readers and writers: value readers by kind, strict records described by a field
// table, and the two enumeration forms (adjacently tagged {"t","c"} and externally tagged "Name" / {"Name": x}).
//
// `Ctx::buffered` is set when the value reached the reader held back, because a content member came before its
// tag somewhere on the way; a few forms are accepted only then (a variant index as tag, `{}` for a unit variant).

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/ipc/json.hpp"
#include "service/ipc/payloads.hpp"
#include "velmora/base/decode_messages.hpp"

namespace service::ipc::detail {

using json::Error;
using json::Kind;
using json::Position;
using json::Value;
template <class T>
using R = velmora::Result<T, Error>;

struct Ctx {
  bool buffered = false;
};

// ---- value readers -------------------------------------------------------------------------------------------

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
}

template <class T>
R<T> read_int(const Value& v) {
  constexpr auto name = int_name<T>();
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return velmora::err(json::invalid_value(v, name));
    return static_cast<T>(v.unsigned_value);
  }
  if (v.kind == Kind::Signed) {
    if constexpr (std::is_unsigned_v<T>) {
      // "-0" is the integer zero, which every kind holds; only a value below zero is out of an unsigned range.
      if (v.signed_value == 0) return T{0};
      return velmora::err(json::invalid_value(v, name));
    } else {
      if (v.signed_value < static_cast<int64_t>(std::numeric_limits<T>::min()))
        return velmora::err(json::invalid_value(v, name));
      return static_cast<T>(v.signed_value);
    }
  }
  return velmora::err(json::invalid_type(v, name));
}

inline R<std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return velmora::err(json::invalid_type(v, "a string"));
  return v.text;
}

inline R<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return velmora::err(json::invalid_type(v, "a boolean"));
  return v.boolean;
}

inline R<float> read_f32(const Value& v) {
  switch (v.kind) {
    case Kind::Unsigned:
      return static_cast<float>(v.unsigned_value);
    case Kind::Signed:
      return static_cast<float>(v.signed_value);
    case Kind::Float:
    {
      // From the largest float plus half its last step on, the nearest value is infinite (a plain conversion
      // would be undefined there).
      const double overflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
      if (v.float_value >= overflow) return std::numeric_limits<float>::infinity();
      if (v.float_value <= -overflow) return -std::numeric_limits<float>::infinity();
      return static_cast<float>(v.float_value);
    }
    default:
      return velmora::err(json::invalid_type(v, "f32"));
  }
}

// A byte list: an array of integers 0 to 255; with `text_too`, a string gives its UTF-8 bytes.
inline R<velmora::Bytes> read_bytes(const Value& v, bool text_too = false, std::string_view expected = "a sequence") {
  if (text_too && v.kind == Kind::String) return velmora::Bytes(v.text.begin(), v.text.end());
  if (v.kind != Kind::Array) return velmora::err(json::invalid_type(v, expected));
  velmora::Bytes out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    VELMORA_TRY(uint8_t b, read_int<uint8_t>(item));
    out.push_back(b);
  }
  return out;
}

// The elements of a fixed-length array.
inline R<std::span<const Value>> read_tuple(const Value& v, size_t n, std::string_view expected, Ctx ctx) {
  if (v.kind != Kind::Array) return velmora::err(json::invalid_type(v, expected));
  if (v.items.size() < n) return velmora::err(json::invalid_length(v.items.size(), expected, v.end));
  if (v.items.size() > n) {
    if (ctx.buffered) return velmora::err(json::invalid_length(v.items.size(), expected, v.end));
    return velmora::err(json::trailing_characters(v.items[n].end));
  }
  return std::span<const Value>(v.items);
}

template <class T, class F>
R<std::optional<T>> read_optional(const Value& v, F&& read) {
  if (v.kind == Kind::Null) return std::optional<T>{};
  VELMORA_TRY(T value, read(v));
  return std::optional<T>(std::move(value));
}

// A map with string keys whose values `read` takes; a repeated name keeps the value read last.
template <class V, class F>
R<std::map<std::string, V>> read_map(const Value& v, F&& read) {
  if (v.kind != Kind::Object) return velmora::err(json::invalid_type(v, "a map"));
  std::map<std::string, V> out;
  for (const auto& [key, value] : v.members) {
    VELMORA_TRY(V item, read(value));
    out[key] = std::move(item);
  }
  return out;
}

// Two byte lists as an array of two.
inline R<std::pair<velmora::Bytes, velmora::Bytes>> read_byte_pair(const Value& v, Ctx ctx) {
  VELMORA_TRY(auto items, read_tuple(v, 2, "a tuple of size 2", ctx));
  VELMORA_TRY(velmora::Bytes first, read_bytes(items[0]));
  VELMORA_TRY(velmora::Bytes second, read_bytes(items[1]));
  return std::pair{std::move(first), std::move(second)};
}

inline R<JobResult> read_job_result(const Value& v) {
  if (v.kind != Kind::Object) return velmora::err(json::invalid_type(v, "enum Result"));
  if (v.members.size() != 1) return velmora::err(json::invalid_value(v, "map with a single key"));
  const auto& [name, payload] = v.members[0];
  static constexpr std::string_view kCases[] = {"Ok", "Err"};
  if (name == "Ok") {
    VELMORA_TRY(velmora::Bytes bytes, read_bytes(payload));
    return JobResult::success(std::move(bytes));
  }
  if (name == "Err") {
    VELMORA_TRY(std::string text, read_string(payload));
    return JobResult::failure(std::move(text));
  }
  return velmora::err(json::unknown_variant(name, kCases, v.end));
}

inline R<std::vector<fs::FileEntry>> read_file_list(const Value& v, Ctx ctx) {
  if (v.kind != Kind::Array) return velmora::err(json::invalid_type(v, "a sequence"));
  std::vector<fs::FileEntry> out;
  for (const auto& item : v.items) {
    VELMORA_TRY(auto pair, read_tuple(item, 2, "a tuple of size 2", ctx));
    VELMORA_TRY(std::string name, read_string(pair[0]));
    VELMORA_TRY(uint64_t size, read_int<uint64_t>(pair[1]));
    out.push_back(fs::FileEntry{std::move(name), size});
  }
  return out;
}

// ---- value writers -------------------------------------------------------------------------------------------

inline void write_job_result(json::Writer& w, const JobResult& r) {
  w.begin_object();
  if (r.ok) {
    w.key("Ok");
    w.bytes(r.bytes);
  } else {
    w.key("Err");
    w.string(r.error);
  }
  w.end_object();
}

inline void write_file_list(json::Writer& w, const std::vector<fs::FileEntry>& files) {
  w.begin_array();
  for (const auto& f : files) {
    w.begin_array();
    w.string(f.name);
    w.unsigned_integer(f.size);
    w.end_array();
  }
  w.end_array();
}

// ---- strict records from a field table ----------------------------------------------------------------------

// One member of a record: its JSON name and the struct member; `text_bytes` lets a byte list also be a string.
template <class S, class T>
struct Member {
  std::string_view name;
  T S::*pointer;
  bool text_bytes = false;
};

template <class T>
R<T> read_member_value(const Value& v, bool text_bytes, Ctx ctx) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(v);
  } else if constexpr (std::is_same_v<T, velmora::Bytes>) {
    return read_bytes(v, text_bytes, text_bytes ? "byte array" : "a sequence");
  } else if constexpr (std::is_same_v<T, JobResult>) {
    return read_job_result(v);
  } else if constexpr (std::is_same_v<T, std::vector<fs::FileEntry>>) {
    return read_file_list(v, ctx);
  } else {
    return read_int<T>(v);
  }
}

template <class T>
void write_member_value(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.float32(v);
  } else if constexpr (std::is_same_v<T, velmora::Bytes>) {
    w.bytes(v);
  } else if constexpr (std::is_same_v<T, JobResult>) {
    write_job_result(w, v);
  } else if constexpr (std::is_same_v<T, std::vector<fs::FileEntry>>) {
    write_file_list(w, v);
  } else if constexpr (std::is_signed_v<T>) {
    w.integer(v);
  } else {
    w.unsigned_integer(v);
  }
}

// Writes every member in table order into the open object.
template <class S, class... T>
void write_members(json::Writer& w, const S& s, const std::tuple<Member<S, T>...>& members) {
  std::apply([&](const auto&... m) { ((w.key(m.name), write_member_value(w, s.*(m.pointer))), ...); }, members);
}

// Writes every member in table order as one object.
template <class S, class... T>
void write_record(json::Writer& w, const S& s, const std::tuple<Member<S, T>...>& members) {
  w.begin_object();
  write_members(w, s, members);
  w.end_object();
}

// Hands each member of `object` whose name is in `names` to `read_member(index, value)`, skipping the others and
// refusing a name that comes twice; `seen` (one flag a name) tells afterwards which names came.
template <class F>
R<void> read_named_members(const Value& object, std::span<const std::string_view> names, std::span<bool> seen,
                           F&& read_member) {
  for (const auto& [key, value] : object.members) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (key != names[i]) continue;
      if (seen[i]) return velmora::err(json::duplicate_field(key, value.end));
      seen[i] = true;
      VELMORA_TRY_VOID(read_member(i, value));
    }
  }
  return {};
}

// Reads a record: an object whose members come in any order, unknown members skipped, a repeated member
// refused, every member required (the first missing one in table order is named). With `array_expected`, an
// array of the values in table order is accepted too.
template <class S, class... T>
R<S> read_record(const Value& v, std::string_view expected, const std::tuple<Member<S, T>...>& members, Ctx ctx,
                 std::string_view array_expected = {}) {
  constexpr size_t n = sizeof...(T);
  S out{};
  auto read_index = [&](size_t index, const Value& value) -> R<void> {
    R<void> result;
    size_t i = 0;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if (i++ != index) return;
                using V = std::decay_t<decltype(out.*(m.pointer))>;
                auto read = read_member_value<V>(value, m.text_bytes, ctx);
                if (!read) {
                  result = velmora::err(std::move(read).error());
                } else {
                  out.*(m.pointer) = std::move(*read);
                }
              }(),
              ...);
        },
        members);
    return result;
  };
  std::array<std::string_view, n> names;
  {
    size_t i = 0;
    std::apply([&](const auto&... m) { ((names[i++] = m.name), ...); }, members);
  }
  if (v.kind == Kind::Object) {
    std::array<bool, n> seen{};
    VELMORA_TRY_VOID(read_named_members(v, names, seen, read_index));
    for (size_t i = 0; i < n; ++i) {
      if (!seen[i]) return velmora::err(json::missing_field(names[i], v.end));
    }
    return out;
  }
  if (v.kind == Kind::Array && !array_expected.empty()) {
    VELMORA_TRY(auto items, read_tuple(v, n, array_expected, ctx));
    for (size_t i = 0; i < n; ++i) {
      VELMORA_TRY_VOID(read_index(i, items[i]));
    }
    return out;
  }
  return velmora::err(json::invalid_type(v, expected));
}

// Reads a record leniently, as an object (members in any order, unknown ones skipped, a repeated one refused,
// missing ones keep their defaults) or as an array of the members in the order of `names` (a shorter one leaves
// defaults, a longer one is refused). `read_member(out, index, value, ctx)` decides what each member accepts.
template <class S, size_t N, class F>
R<S> read_tolerant_record(const Value& v, std::string_view name, const std::string_view (&names)[N], Ctx ctx,
                          F&& read_member) {
  S out{};
  auto read_index = [&](size_t i, const Value& value) { return read_member(out, i, value, ctx); };
  if (v.kind == Kind::Object) {
    bool seen[N] = {};
    VELMORA_TRY_VOID(read_named_members(v, names, seen, read_index));
    return out;
  }
  if (v.kind == Kind::Array) {
    if (v.items.size() > N) {
      if (ctx.buffered) {
        return velmora::err(json::invalid_length(v.items.size(), velmora::struct_with_elements(name, N), v.end));
      }
      return velmora::err(json::trailing_characters(v.items[N].end));
    }
    for (size_t i = 0; i < v.items.size(); ++i) {
      VELMORA_TRY_VOID(read_index(i, v.items[i]));
    }
    return out;
  }
  return velmora::err(json::invalid_type(v, "struct " + std::string(name)));
}

// ---- enumerations --------------------------------------------------------------------------------------------

struct EnumNames {
  std::string_view name;                      // "FS", "DataMouse", ...
  std::span<const std::string_view> variants; // in declaration order
  // A held-back value may give its tag as the variant's index in the object form too, not only in the array form
  // (file-system jobs); every other enumeration takes an index tag in the array form alone.
  bool index_tag_in_object = false;
};

inline R<size_t> lookup_variant(std::string_view name, const EnumNames& names, Position where) {
  for (size_t i = 0; i < names.variants.size(); ++i) {
    if (names.variants[i] == name) return i;
  }
  return velmora::err(json::unknown_variant(name, names.variants, where));
}

// A tag given as the variant's index, which only a held-back value may do: a non-negative integer ("-0" is the
// index 0) below the number of variants.
inline bool is_index_tag(const Value& tag) {
  return tag.kind == Kind::Unsigned || (tag.kind == Kind::Signed && tag.signed_value == 0);
}
inline R<size_t> read_index_tag(const Value& tag, const EnumNames& names) {
  const uint64_t number = tag.kind == Kind::Unsigned ? tag.unsigned_value : 0;
  if (number >= names.variants.size()) {
    return velmora::err(json::invalid_value(tag, "variant index 0 <= i < " + std::to_string(names.variants.size())));
  }
  return static_cast<size_t>(number);
}

// The value of "c" for the variant named by "t" (value null when "c" was absent).
struct Content {
  const Value* value = nullptr;
  Position where;  // end of the envelope, for "missing field `c`"
  Ctx ctx;
};

inline R<void> require_unit(const Content& c, const EnumNames& names, size_t index) {
  if (!c.value || c.value->kind == Kind::Null) return {};
  return velmora::err(json::invalid_type(
      *c.value, "unit variant " + std::string(names.name) + "::" + std::string(names.variants[index])));
}

inline R<const Value*> require_content(const Content& c) {
  if (!c.value) return velmora::err(json::missing_field("c", c.where));
  return c.value;
}

// Reads {"t": name, "c": content} (members in any order, others skipped) or [name, content].
template <class T, class F>
R<T> read_adjacent(const Value& v, const EnumNames& names, Ctx ctx, F&& read_content) {
  std::string expected = "adjacently tagged enum " + std::string(names.name);
  if (v.kind == Kind::Object) {
    std::optional<size_t> index;
    const Value* content = nullptr;
    bool content_first = false;
    for (const auto& [key, value] : v.members) {
      if (key == "t") {
        if (index) return velmora::err(json::duplicate_field("t", value.end));
        if (value.kind == Kind::String) {
          VELMORA_TRY(size_t i, lookup_variant(value.text, names, value.end));
          index = i;
        } else if (value.kind == Kind::Object && value.members.size() == 1 &&
                   (value.members[0].second.kind == Kind::Null ||
                    (ctx.buffered && value.members[0].second.kind == Kind::Object &&
                     value.members[0].second.members.empty()))) {
          VELMORA_TRY(size_t i, lookup_variant(value.members[0].first, names, value.end));
          index = i;
        } else if (ctx.buffered && names.index_tag_in_object && is_index_tag(value)) {
          VELMORA_TRY(size_t i, read_index_tag(value, names));
          index = i;
        } else {
          return velmora::err(json::invalid_type(value, "variant identifier"));
        }
      } else if (key == "c") {
        if (content) return velmora::err(json::duplicate_field("c", value.end));
        content = &value;
        content_first = !index.has_value();
      }
    }
    if (!index) return velmora::err(json::missing_field("t", v.end));
    return read_content(*index, Content{content, v.end, Ctx{ctx.buffered || content_first}});
  }
  if (v.kind == Kind::Array) {
    if (v.items.size() < 2) return velmora::err(json::invalid_length(v.items.size(), expected, v.end));
    if (v.items.size() > 2) {
      if (ctx.buffered) return velmora::err(json::invalid_length(v.items.size(), expected, v.end));
      return velmora::err(json::trailing_characters(v.items[2].end));
    }
    const Value& tag = v.items[0];
    size_t index;
    if (tag.kind == Kind::String) {
      VELMORA_TRY(size_t i, lookup_variant(tag.text, names, tag.end));
      index = i;
    } else if (ctx.buffered && is_index_tag(tag)) {
      VELMORA_TRY(size_t i, read_index_tag(tag, names));
      index = i;
    } else {
      return velmora::err(json::invalid_type(tag, "variant identifier"));
    }
    return read_content(index, Content{&v.items[1], v.end, ctx});
  }
  return velmora::err(json::invalid_type(v, expected));
}

// Reads "Name" (a variant without payload) or {"Name": payload}; `make(index, payload or nullptr)`.
template <class T, class HasPayload, class F>
R<T> read_external(const Value& v, const EnumNames& names, Ctx ctx, HasPayload&& has_payload, F&& make) {
  if (v.kind == Kind::String) {
    VELMORA_TRY(size_t index, lookup_variant(v.text, names, v.end));
    if (has_payload(index)) return velmora::err(json::invalid_type_text("unit variant", "newtype variant", v.end));
    return make(index, nullptr);
  }
  if (v.kind == Kind::Object) {
    if (v.members.size() != 1) {
      if (ctx.buffered) return velmora::err(json::invalid_value(v, "map with a single key"));
      return velmora::err(json::syntax_error("expected value", v.end));
    }
    const auto& [name, payload] = v.members[0];
    VELMORA_TRY(size_t index, lookup_variant(name, names, v.end));
    if (!has_payload(index)) {
      bool empty_object = ctx.buffered && payload.kind == Kind::Object && payload.members.empty();
      if (payload.kind != Kind::Null && !empty_object) return velmora::err(json::invalid_type(payload, "unit variant"));
      return make(index, nullptr);
    }
    return make(index, &payload);
  }
  if (ctx.buffered) return velmora::err(json::invalid_type(v, "string or map"));
  return velmora::err(json::syntax_error("expected value", v.end));
}

// Writes {"t":name} or {"t":name,"c":...} with `write_content` writing the content value.
template <class F>
void write_adjacent(json::Writer& w, std::string_view name, F&& write_content) {
  w.begin_object();
  w.key("t");
  w.string(name);
  write_content(w);
  w.end_object();
}

inline void write_unit_adjacent(json::Writer& w, std::string_view name) {
  write_adjacent(w, name, [](json::Writer&) {});
}

}  // namespace service::ipc::detail
