#pragma once
// Primitives of the protocol-buffer wire form, shared by the service's table-driven codec and the node's
// descriptor-driven one. Each codec keeps its own error texts: the readers here return a small status that the
// caller maps to its message. Header-only and inline, since they run for every field of every message.
//
//   tag    = varint(field_number << 3 | wire_type), at most 32 bits, field number 1 .. 2^29 - 1
//   varint = 7 bits a byte, least significant group first, high bit set on every byte but the last; at most 10
//            bytes, and the tenth may only hold the 64th bit (0x00 or 0x01)
//   wire type 0: varint
//   wire type 1: 8 bytes, little-endian (fixed64, sfixed64, double)
//   wire type 2: varint length, then that many bytes (string, bytes, message, packed list)
//   wire type 3/4: start/end of a group (only ever skipped)
//   wire type 5: 4 bytes, little-endian (fixed32, sfixed32, float)
//
// The readers take a position and the end of what they may read (the end of the enclosing value); they advance
// the position past what they consumed and never read at or beyond the end. Positions are pointers to any one-byte
// type (char or std::uint8_t).

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "velmora/base/byte_order.hpp"

namespace velmora::protowire {

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

inline constexpr int kMaxVarintBytes = 10;
inline constexpr std::uint32_t kMaxFieldNumber = (1U << 29) - 1;
// How deep messages (and groups) may nest below the outermost message.
inline constexpr int kNestingLimit = 100;

enum class WireStatus : std::uint8_t {
  ok,
  truncated,          // the end came before the value was complete
  varint_overflow,    // the tenth byte of a varint holds more than the 64th bit
  tag_too_wide,       // a tag varint above 32 bits
  bad_wire_type,      // wire type 6 or 7
  zero_field_number,  // field number 0
  length_too_long,    // a length prefix that runs past the end
};

template <class B>
concept WireByte = sizeof(B) == 1 && std::is_trivial_v<B>;

// ---- sizes and values -----------------------------------------------------------------------------------------

constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

constexpr std::uint64_t make_tag(std::uint32_t field_number, std::uint32_t wire_type) {
  return (static_cast<std::uint64_t>(field_number) << 3) | wire_type;
}

constexpr std::size_t tag_size(std::uint32_t field_number) { return varint_size(make_tag(field_number, 0)); }

// The varint of an int32 (and of an enumeration value): sign-extended to 64 bits, so a negative value takes 10 bytes.
constexpr std::uint64_t varint_of_int32(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

constexpr std::uint32_t zigzag_encode32(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}
constexpr std::uint64_t zigzag_encode64(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
constexpr std::int32_t zigzag_decode32(std::uint32_t value) {
  return static_cast<std::int32_t>((value >> 1) ^ (~(value & 1) + 1));
}
constexpr std::int64_t zigzag_decode64(std::uint64_t value) {
  return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

// ---- writing --------------------------------------------------------------------------------------------------
// Into a buffer the caller sized (the position after the value is returned), or appended to a std::string or a
// std::vector of bytes.

template <WireByte B>
inline B* write_varint(B* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<B>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<B>(value);
  return out;
}

template <WireByte B>
inline B* write_fixed32(B* out, std::uint32_t value) {
  store_le32(reinterpret_cast<std::uint8_t*>(out), value);
  return out + 4;
}

template <WireByte B>
inline B* write_fixed64(B* out, std::uint64_t value) {
  store_le64(reinterpret_cast<std::uint8_t*>(out), value);
  return out + 8;
}

template <class Out>
inline void append_varint(Out& out, std::uint64_t value) {
  using B = typename Out::value_type;
  while (value >= 0x80) {
    out.push_back(static_cast<B>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<B>(value));
}

template <class Out>
inline void append_tag(Out& out, std::uint32_t field_number, std::uint32_t wire_type) {
  append_varint(out, make_tag(field_number, wire_type));
}

template <class Out>
inline void append_fixed32(Out& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  store_le32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

template <class Out>
inline void append_fixed64(Out& out, std::uint64_t value) {
  std::uint8_t bytes[8];
  store_le64(bytes, value);
  out.insert(out.end(), bytes, bytes + 8);
}

// ---- reading --------------------------------------------------------------------------------------------------

template <WireByte B>
inline WireStatus read_varint(const B*& pos, const B* end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (pos >= end) return WireStatus::truncated;
    const auto b = static_cast<std::uint8_t>(*pos++);
    if (i == kMaxVarintBytes - 1 && b > 1) return WireStatus::varint_overflow;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return WireStatus::ok;
  }
  return WireStatus::varint_overflow;  // not reached: the tenth byte ends the varint or fails above
}

// A tag as read. `wire_type` is kept as read, so that a message can name a bad one (6 or 7).
struct Tag {
  std::uint64_t raw = 0;  // the whole varint, for messages about a tag that is too wide
  std::uint32_t field_number = 0;
  std::uint32_t wire_type = 0;
};

// Checks in this order: the varint, 32 bits at most, wire type 0..5, field number not 0. The fields of `tag` are
// filled as far as they were read.
template <WireByte B>
inline WireStatus read_tag(const B*& pos, const B* end, Tag& tag) {
  tag = Tag{};
  if (const WireStatus s = read_varint(pos, end, tag.raw); s != WireStatus::ok) return s;
  if (tag.raw > 0xFFFFFFFFU) return WireStatus::tag_too_wide;
  tag.wire_type = static_cast<std::uint32_t>(tag.raw & 7);
  tag.field_number = static_cast<std::uint32_t>(tag.raw >> 3);
  if (tag.wire_type > kFixed32) return WireStatus::bad_wire_type;
  if (tag.field_number == 0) return WireStatus::zero_field_number;
  return WireStatus::ok;
}

template <WireByte B>
inline WireStatus read_fixed32(const B*& pos, const B* end, std::uint32_t& value) {
  if (end - pos < 4) return WireStatus::truncated;
  value = load_le32(reinterpret_cast<const std::uint8_t*>(pos));
  pos += 4;
  return WireStatus::ok;
}

template <WireByte B>
inline WireStatus read_fixed64(const B*& pos, const B* end, std::uint64_t& value) {
  if (end - pos < 8) return WireStatus::truncated;
  value = load_le64(reinterpret_cast<const std::uint8_t*>(pos));
  pos += 8;
  return WireStatus::ok;
}

// A length prefix, checked against `end`: on success `pos` is at the first byte of the value and `value_end` just
// after its last.
template <WireByte B>
inline WireStatus read_length(const B*& pos, const B* end, const B*& value_end) {
  std::uint64_t length = 0;
  if (const WireStatus s = read_varint(pos, end, length); s != WireStatus::ok) return s;
  if (length > static_cast<std::uint64_t>(end - pos)) return WireStatus::length_too_long;
  value_end = pos + length;
  return WireStatus::ok;
}

}  // namespace velmora::protowire
