#pragma once
// Wire-level helpers shared by the reader and the writer.
//
//   key    = varint(field_number << 3 | wire_type)
//   0 Varint, 1 SixtyFourBit (8 bytes LE), 2 LengthDelimited (varint length, bytes), 3 StartGroup,
//   4 EndGroup, 5 ThirtyTwoBit (4 bytes LE)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace tarnwick::proto::wire {

enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(int wire_type);

// The wire type a field's single values take (packed lists aside).
int wire_type_of(const google::protobuf::FieldDescriptor* field);

inline std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

inline void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

inline void put_fixed32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline void put_fixed64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::uint64_t make_key(int number, int wire_type) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wire_type);
}

inline std::uint64_t zigzag32(std::int32_t v) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
}
inline std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

}  // namespace tarnwick::proto::wire
