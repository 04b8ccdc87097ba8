#pragma once
// A strict protocol-buffer codec driven by small field tables.
//
// Each message record lists its fields with `schema()` (plain fields in ascending field-number order, then its
// one-ofs). The encoder makes a size pass that fills every record's cached-size slot, allocates the exact size
// once, and writes plain fields, then the one-of, then the unknown fields. The decoder checks what the generic
// protobuf runtimes let pass: 32-bit ranges, UTF-8 of strings, varint widths, lengths against the enclosing
// extent and a nesting limit of 100 (groups included). Unknown fields are kept and written back.
//
// The wire form of a field (tag, varint, fixed and length-delimited values, groups) is read and written with the
// primitives of velmora/base/protobuf_wire.hpp; this codec adds its error kinds and texts. Groups are skipped when
// unknown and never produced.

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/base/protobuf_wire.hpp"
#include "velmora/base/result.hpp"
#include "velmora/base/utf8.hpp"

namespace service::protocol {

// Share of an immutable, reference-counted byte buffer: copying a message copies no bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<uint8_t> bytes)
      : buffer_(bytes.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  SharedBytes(std::initializer_list<uint8_t> bytes) : SharedBytes(std::vector<uint8_t>(bytes)) {}
  static SharedBytes copy_of(std::span<const uint8_t> bytes) {
    SharedBytes out;
    if (!bytes.empty()) out.buffer_ = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    return out;
  }
  static SharedBytes from_text(std::string_view text) {
    return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }
  size_t size() const { return buffer_ ? buffer_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  std::vector<uint8_t> to_vector() const { return std::vector<uint8_t>(span().begin(), span().end()); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> buffer_;
};

enum class DecodeErrorKind {
  UnexpectedEnd,
  BadWireType,
  ZeroFieldNumber,
  TagTooWide,
  VarintTooLong,
  InvalidUtf8,
  ValueOutOfRange,
  LengthBeyondMessage,
  NestingTooDeep,
  StrayEndGroup,
};

struct DecodeError {
  DecodeErrorKind kind;
  std::string message;
};

// The slot in which the size pass leaves a record's encoded size for the write pass. It never takes part in
// comparisons of records.
struct CachedSize {
  mutable uint32_t value = 0;
  bool operator==(const CachedSize&) const { return true; }
};

// Values of fields that a record's schema does not know, by field number and wire form.
struct UnknownFieldValues {
  std::vector<uint32_t> fixed32;
  std::vector<uint64_t> fixed64;
  std::vector<uint64_t> varints;
  std::vector<SharedBytes> length_delimited;
  bool operator==(const UnknownFieldValues&) const = default;
};

struct UnknownFields {
  std::map<uint32_t, UnknownFieldValues> fields;
  bool empty() const { return fields.empty(); }
  bool operator==(const UnknownFields&) const = default;
};

template <class M, class T>
struct Field {
  uint32_t number;
  T M::*member;
};
// Spelled out for the compilers that do not deduce an aggregate's arguments from its members (clang 14).
template <class M, class T>
Field(uint32_t, T M::*) -> Field<M, T>;

// A one-of held as std::variant<std::monostate, A, B, ...>; numbers[i] is the field number of alternative i + 1.
template <class M, class V>
struct OneOf {
  V M::*member;
  std::array<uint32_t, std::variant_size_v<V> - 1> numbers;
};

namespace wire {

namespace protowire = velmora::protowire;

template <class T>
concept MessageRecord = requires { T::schema(); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class D>
struct IsOneOf : std::false_type {};
template <class M, class V>
struct IsOneOf<OneOf<M, V>> : std::true_type {};

// ---- value kinds -------------------------------------------------------------------------------------------

template <class T>
constexpr uint32_t wire_type_of() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
                std::is_same_v<T, int64_t>) {
    return protowire::kVarint;
  } else {
    return protowire::kLengthDelimited;  // string, bytes, message
  }
}

inline uint64_t varint_of(int32_t v) { return protowire::varint_of_int32(v); }  // sign-extended
inline uint64_t varint_of(uint32_t v) { return v; }
inline uint64_t varint_of(int64_t v) { return static_cast<uint64_t>(v); }
inline uint64_t varint_of(bool v) { return v ? 1 : 0; }

template <class T>
bool is_default(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedBytes>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <MessageRecord M>
size_t message_size(const M& m);

// Size of a value without its tag (length prefix included for length-delimited kinds).
template <class T>
size_t value_size(const T& v) {
  if constexpr (MessageRecord<T>) {
    size_t s = message_size(v);
    return protowire::varint_size(s) + s;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedBytes>) {
    return protowire::varint_size(v.size()) + v.size();
  } else {
    return protowire::varint_size(varint_of(v));
  }
}

inline size_t unknown_fields_size(const UnknownFields& unknown) {
  size_t total = 0;
  for (const auto& [number, values] : unknown.fields) {
    size_t tag = protowire::tag_size(number);
    total += values.fixed32.size() * (tag + 4);
    total += values.fixed64.size() * (tag + 8);
    for (uint64_t v : values.varints) total += tag + protowire::varint_size(v);
    for (const auto& b : values.length_delimited) total += tag + protowire::varint_size(b.size()) + b.size();
  }
  return total;
}

template <class M, class D>
size_t descriptor_size(const M& m, const D& d) {
  if constexpr (IsOneOf<D>::value) {
    const auto& v = m.*(d.member);
    size_t total = 0;
    if (v.index() != 0) {
      std::visit(
          [&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            if constexpr (!std::is_same_v<A, std::monostate>) {
              total = protowire::tag_size(d.numbers[v.index() - 1]) + value_size(alt);
            }
          },
          v);
    }
    return total;
  } else {
    using T = std::decay_t<decltype(m.*(d.member))>;
    const T& v = m.*(d.member);
    if constexpr (IsOptional<T>::value) {
      return v ? protowire::tag_size(d.number) + value_size(*v) : 0;
    } else if constexpr (IsVector<T>::value) {
      size_t total = 0;
      for (const auto& e : v) total += protowire::tag_size(d.number) + value_size(e);
      return total;
    } else {
      return is_default(v) ? 0 : protowire::tag_size(d.number) + value_size(v);
    }
  }
}

template <MessageRecord M>
size_t message_size(const M& m) {
  size_t total = std::apply([&](const auto&... d) { return (size_t{0} + ... + descriptor_size(m, d)); }, M::schema());
  total += unknown_fields_size(m.unknown_fields);
  m.cached_size.value = static_cast<uint32_t>(total);
  return total;
}

// ---- writing -----------------------------------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(uint8_t* out) : out_(out) {}
  void varint(uint64_t v) { out_ = protowire::write_varint(out_, v); }
  void tag(uint32_t number, uint32_t wire_type) { varint(protowire::make_tag(number, wire_type)); }
  void raw(const uint8_t* data, size_t n) {
    if (n) std::memcpy(out_, data, n);
    out_ += n;
  }
  void fixed32(uint32_t v) { out_ = protowire::write_fixed32(out_, v); }
  void fixed64(uint64_t v) { out_ = protowire::write_fixed64(out_, v); }
  uint8_t* position() const { return out_; }

 private:
  uint8_t* out_;
};

template <MessageRecord M>
void write_message(Writer& w, const M& m);

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (MessageRecord<T>) {
    w.varint(v.cached_size.value);
    write_message(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.varint(v.size());
    w.raw(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<T, SharedBytes>) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  } else {
    w.varint(varint_of(v));
  }
}

template <class T>
void write_field(Writer& w, uint32_t number, const T& v) {
  w.tag(number, wire_type_of<T>());
  write_value(w, v);
}

template <class M, class D>
void write_plain(Writer& w, const M& m, const D& d) {
  if constexpr (!IsOneOf<D>::value) {
    using T = std::decay_t<decltype(m.*(d.member))>;
    const T& v = m.*(d.member);
    if constexpr (IsOptional<T>::value) {
      if (v) write_field(w, d.number, *v);
    } else if constexpr (IsVector<T>::value) {
      for (const auto& e : v) write_field(w, d.number, e);
    } else {
      if (!is_default(v)) write_field(w, d.number, v);
    }
  }
}

template <class M, class D>
void write_oneof(Writer& w, const M& m, const D& d) {
  if constexpr (IsOneOf<D>::value) {
    const auto& v = m.*(d.member);
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (!std::is_same_v<A, std::monostate>) write_field(w, d.numbers[v.index() - 1], alt);
        },
        v);
  }
}

inline void write_unknown_fields(Writer& w, const UnknownFields& unknown) {
  for (const auto& [number, values] : unknown.fields) {
    for (uint32_t v : values.fixed32) {
      w.tag(number, protowire::kFixed32);
      w.fixed32(v);
    }
    for (uint64_t v : values.fixed64) {
      w.tag(number, protowire::kFixed64);
      w.fixed64(v);
    }
    for (uint64_t v : values.varints) {
      w.tag(number, protowire::kVarint);
      w.varint(v);
    }
    for (const auto& b : values.length_delimited) {
      w.tag(number, protowire::kLengthDelimited);
      w.varint(b.size());
      w.raw(b.data(), b.size());
    }
  }
}

template <MessageRecord M>
void write_message(Writer& w, const M& m) {
  std::apply([&](const auto&... d) { (write_plain(w, m, d), ...); }, M::schema());
  std::apply([&](const auto&... d) { (write_oneof(w, m, d), ...); }, M::schema());
  write_unknown_fields(w, m.unknown_fields);
}

// ---- reading -----------------------------------------------------------------------------------------------

using DecodeResult = velmora::Result<void, DecodeError>;

inline velmora::Unexpected<DecodeError> fail(DecodeErrorKind kind, std::string message) {
  return velmora::err(DecodeError{kind, std::move(message)});
}

// Reads forward from `begin`; every read is bounded by the `limit` its caller passes (the end of the enclosing
// value), so the reader keeps no end of its own.
class Reader {
 public:
  explicit Reader(const uint8_t* begin) : pos_(begin) {}

  const uint8_t* position() const { return pos_; }
  int depth = 0;

  velmora::Result<uint64_t, DecodeError> varint(const uint8_t* limit) {
    uint64_t value = 0;
    const protowire::WireStatus status = protowire::read_varint(pos_, limit, value);
    if (status != protowire::WireStatus::ok) return varint_failure(status);
    return value;
  }

  // A fixed32 (bytes = 4) or fixed64 (bytes = 8) value.
  velmora::Result<uint64_t, DecodeError> fixed(const uint8_t* limit, int bytes) {
    uint64_t value = 0;
    protowire::WireStatus status;
    if (bytes == 4) {
      uint32_t narrow = 0;
      status = protowire::read_fixed32(pos_, limit, narrow);
      value = narrow;
    } else {
      status = protowire::read_fixed64(pos_, limit, value);
    }
    if (status != protowire::WireStatus::ok) {
      return fail(DecodeErrorKind::UnexpectedEnd, "unexpected end of input inside a fixed value");
    }
    return value;
  }

  // Reads a length prefix and checks it against the extent; returns the end of the delimited value.
  velmora::Result<const uint8_t*, DecodeError> delimited(const uint8_t* limit) {
    const uint8_t* value_end = nullptr;
    const protowire::WireStatus status = protowire::read_length(pos_, limit, value_end);
    if (status == protowire::WireStatus::length_too_long) {
      return fail(DecodeErrorKind::LengthBeyondMessage, "length runs past the end of the enclosing message");
    }
    if (status != protowire::WireStatus::ok) return varint_failure(status);
    return value_end;
  }

  void skip_to(const uint8_t* p) { pos_ = p; }

  // The error of a varint that did not read (a tag's, a length's or a value's).
  static velmora::Unexpected<DecodeError> varint_failure(protowire::WireStatus status) {
    if (status == protowire::WireStatus::truncated) {
      return fail(DecodeErrorKind::UnexpectedEnd, "unexpected end of input inside a varint");
    }
    return fail(DecodeErrorKind::VarintTooLong, "varint wider than 64 bits");
  }

 private:
  const uint8_t* pos_;
};

template <MessageRecord M>
DecodeResult read_message_fields(Reader& r, M& m, const uint8_t* limit);

template <class T>
DecodeResult read_value(Reader& r, T& out, const uint8_t* limit) {
  if constexpr (MessageRecord<T>) {
    VELMORA_TRY(const uint8_t* sub_end, r.delimited(limit));
    if (r.depth >= protowire::kNestingLimit) {
      return fail(DecodeErrorKind::NestingTooDeep, "message nesting deeper than 100");
    }
    ++r.depth;
    T fresh{};
    auto result = read_message_fields(r, fresh, sub_end);
    --r.depth;
    if (!result) return result;
    out = std::move(fresh);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    VELMORA_TRY(const uint8_t* e, r.delimited(limit));
    std::string_view text(reinterpret_cast<const char*>(r.position()), static_cast<size_t>(e - r.position()));
    if (!velmora::is_valid_utf8(text)) return fail(DecodeErrorKind::InvalidUtf8, "string field is not valid UTF-8");
    out.assign(text);
    r.skip_to(e);
    return {};
  } else if constexpr (std::is_same_v<T, SharedBytes>) {
    VELMORA_TRY(const uint8_t* e, r.delimited(limit));
    out = SharedBytes::copy_of(std::span<const uint8_t>(r.position(), static_cast<size_t>(e - r.position())));
    r.skip_to(e);
    return {};
  } else {
    VELMORA_TRY(uint64_t v, r.varint(limit));
    if constexpr (std::is_same_v<T, bool>) {
      out = v != 0;
    } else if constexpr (std::is_same_v<T, int32_t>) {
      auto s = static_cast<int64_t>(v);
      if (s < INT32_MIN || s > INT32_MAX) return fail(DecodeErrorKind::ValueOutOfRange, "int32 value out of range");
      out = static_cast<int32_t>(s);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      if (v > UINT32_MAX) return fail(DecodeErrorKind::ValueOutOfRange, "uint32 value out of range");
      out = static_cast<uint32_t>(v);
    } else {
      static_assert(std::is_same_v<T, int64_t>);
      out = static_cast<int64_t>(v);
    }
    return {};
  }
}

template <class T>
struct ElementOf {
  using type = T;
};
template <class T>
struct ElementOf<std::optional<T>> {
  using type = T;
};
template <class T>
struct ElementOf<std::vector<T>> {
  using type = T;
};

// Tries one descriptor; sets `matched` when the tag belongs to it.
template <class M, class D>
DecodeResult try_descriptor(Reader& r, M& m, const D& d, uint32_t number, uint32_t wt, const uint8_t* limit,
                            bool& matched) {
  if (matched) return {};
  if constexpr (IsOneOf<D>::value) {
    using V = std::decay_t<decltype(m.*(d.member))>;
    DecodeResult result;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (([&] {
         using A = std::variant_alternative_t<I + 1, V>;
         if (matched || d.numbers[I] != number || wire_type_of<A>() != wt) return;
         matched = true;
         A value{};
         result = read_value(r, value, limit);
         if (result) (m.*(d.member)).template emplace<I + 1>(std::move(value));
       }()),
       ...);
    }(std::make_index_sequence<std::variant_size_v<V> - 1>{});
    return result;
  } else {
    using T = std::decay_t<decltype(m.*(d.member))>;
    using E = typename ElementOf<T>::type;
    if (d.number != number || wire_type_of<E>() != wt) return {};
    matched = true;
    E value{};
    VELMORA_TRY_VOID(read_value(r, value, limit));
    if constexpr (IsVector<T>::value) {
      (m.*(d.member)).push_back(std::move(value));
    } else {
      m.*(d.member) = std::move(value);
    }
    return {};
  }
}

// Skips a group whose start tag (field `number`) has just been read.
DecodeResult skip_group(Reader& r, uint32_t number, const uint8_t* limit);

// Reads the value of a tag that no field of the schema claims and keeps it (groups are skipped).
DecodeResult read_unknown(Reader& r, UnknownFields& unknown, uint32_t number, uint32_t wt, const uint8_t* limit);

// Reads and checks one tag; returns (number, wire type).
velmora::Result<std::pair<uint32_t, uint32_t>, DecodeError> read_tag(Reader& r, const uint8_t* limit);

template <MessageRecord M>
DecodeResult read_message_fields(Reader& r, M& m, const uint8_t* limit) {
  while (r.position() < limit) {
    VELMORA_TRY(auto tag, read_tag(r, limit));
    // Plain variables, not a structured binding: the lambda below captures them, which clang 14 refuses for
    // bindings.
    const uint32_t number = tag.first;
    const uint32_t wt = tag.second;
    if (wt == protowire::kEndGroup) {
      return fail(DecodeErrorKind::StrayEndGroup, "end-group tag where a field was expected");
    }
    bool matched = false;
    DecodeResult result;
    std::apply(
        [&](const auto&... d) {
          ((result ? (void)(result = try_descriptor(r, m, d, number, wt, limit, matched)) : (void)0), ...);
        },
        M::schema());
    if (!result) return result;
    if (!matched) {
      VELMORA_TRY_VOID(read_unknown(r, m.unknown_fields, number, wt, limit));
    }
  }
  return {};
}

}  // namespace wire

// Encodes a record into a buffer of exactly its size.
template <wire::MessageRecord M>
std::vector<uint8_t> encode_message(const M& m) {
  size_t size = wire::message_size(m);
  std::vector<uint8_t> out(size);
  wire::Writer w(out.data());
  wire::write_message(w, m);
  return out;
}

// Decodes a whole input as one record (no outer length bound, nesting limit 100).
template <wire::MessageRecord M>
velmora::Result<M, DecodeError> decode_message(std::span<const uint8_t> bytes) {
  wire::Reader r(bytes.data());
  M m{};
  VELMORA_TRY_VOID(wire::read_message_fields(r, m, bytes.data() + bytes.size()));
  return m;
}

}  // namespace service::protocol
