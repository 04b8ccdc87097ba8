// The wire primitives against Python's protobuf package (varints, tags, zigzag) and struct (fixed widths), a whole
// message of every wire type against protoc --decode_raw, and the strict reading rules on malformed input.
#include "velmora/base/protobuf_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "python_lines.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/testing/process.hpp"

namespace {

namespace pw = velmora::protowire;
using pw::WireStatus;
using velmora::to_hex;

// The fixed values sit around changes of length, seven bits to a byte: 127 takes one byte and 128
// two, 16383 takes two and 16384 three. Negative int32 values are widened to 64 bits first, so
// they take all ten bytes.
std::vector<std::uint64_t> varint_values() {
  std::vector<std::uint64_t> values = {0,
                                       1,
                                       127,
                                       128,
                                       150,
                                       300,
                                       16383,
                                       16384,
                                       0xFFFFFFFFULL,
                                       1ULL << 35,
                                       (1ULL << 63) - 1,
                                       1ULL << 63,
                                       std::numeric_limits<std::uint64_t>::max(),
                                       pw::varint_of_int32(-1),
                                       pw::varint_of_int32(std::numeric_limits<std::int32_t>::min())};
  // The fixed seed makes each call return the same list. The reading test depends on this, as it
  // calls the function once to write and once more to compare.
  std::mt19937_64 random(3);
  // The growing shift spreads the values over the shorter lengths: at i = 63 only 0 or 1 is left.
  // Unshifted 64-bit random numbers would nearly all take nine or ten bytes.
  for (int i = 0; i < 64; ++i) values.push_back(random() >> (i % 64));
  return values;
}

TEST(ProtobufWire, VarintsTagsAndFixedAreThoseOfPythonsProtobuf) {
  // Each argument is a kind letter and its value, and each adds one line to "ours" in the same
  // order. The Python program picks the encoder by that letter, so both texts must line up one to
  // one.
  std::vector<std::string> args;
  std::string ours;
  for (const std::uint64_t v : varint_values()) {
    args.push_back("v" + std::to_string(v));
    std::string appended;
    pw::append_varint(appended, v);
    // write_varint is given no end to stop at, so the buffer needs room for the longest varint
    // beforehand. The returned end then limits the comparison to the bytes really written.
    velmora::Bytes written(pw::kMaxVarintBytes);
    const auto end = pw::write_varint(written.data(), v);
    EXPECT_EQ(appended.size(), pw::varint_size(v));
    EXPECT_EQ(to_hex(appended), to_hex(std::span<const std::uint8_t>(written.data(), end)));
    ours += to_hex(appended) + "\n";
  }
  // A tag is the varint of number * 8 + type, so these field numbers sit where its length changes:
  // 15 with fixed32 gives 125, one byte; 16 with fixed64 gives 129, two bytes; 2047 still takes
  // two and 2048 takes three.
  for (const auto& [number, type] :
       std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, pw::kVarint},
                                                            {2, pw::kLengthDelimited},
                                                            {15, pw::kFixed32},
                                                            {16, pw::kFixed64},
                                                            {2047, pw::kStartGroup},
                                                            {2048, pw::kEndGroup},
                                                            {pw::kMaxFieldNumber, pw::kLengthDelimited}}) {
    args.push_back("t" + std::to_string(number) + "," + std::to_string(type));
    std::string tag;
    pw::append_tag(tag, number, type);
    // The number alone settles the size, because the type fills the low three bits, which share
    // the first byte with part of the number.
    EXPECT_EQ(tag.size(), pw::tag_size(number));
    ours += to_hex(tag) + "\n";
  }
  // Zigzag takes the signs in turn, so small magnitudes stay small: 0, -1, 1, -2 become 0, 1, 2,
  // 3. The largest and smallest values check that nothing is lost at the ends of either width.
  for (const std::int64_t v :
       std::vector<std::int64_t>{0, -1, 1, -2, 2147483647, -2147483648LL, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()}) {
    args.push_back("z" + std::to_string(v));
    ours += std::to_string(pw::zigzag_encode64(v));
    // Only values that fit in 32 bits get a second number on their line. Python prints its one
    // result twice there, since both widths agree: -2147483648 gives 4294967295 in either.
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
      ours += " " + std::to_string(pw::zigzag_encode32(static_cast<std::int32_t>(v)));
      EXPECT_EQ(pw::zigzag_decode32(pw::zigzag_encode32(static_cast<std::int32_t>(v))), v);
    }
    EXPECT_EQ(pw::zigzag_decode64(pw::zigzag_encode64(v)), v);
    ours += "\n";
  }
  for (const std::uint64_t v : std::vector<std::uint64_t>{0, 1, 0x01020304, 0xFFFFFFFF, 0x0102030405060708ULL,
                                                          std::numeric_limits<std::uint64_t>::max()}) {
    args.push_back("f" + std::to_string(v));
    std::string fixed32;
    std::string fixed64;
    // A value above 32 bits has no fixed32 form, and its line then holds the eight-byte form
    // alone. The low byte comes first: 0x01020304 gives "04030201 0403020100000000".
    if (v <= 0xFFFFFFFF) pw::append_fixed32(fixed32, static_cast<std::uint32_t>(v));
    pw::append_fixed64(fixed64, v);
    ours += (v <= 0xFFFFFFFF ? to_hex(fixed32) + " " : std::string()) + to_hex(fixed64) + "\n";
  }
  const auto lines = velmora::base_test::python_lines(R"py(
import struct, sys
from google.protobuf.internal import encoder, wire_format
for a in sys.argv[1:]:
  kind, rest = a[0], a[1:]
  if kind == 'v': print(encoder._VarintBytes(int(rest)).hex())
  elif kind == 't':
    number, type = map(int, rest.split(','))
    print(encoder.TagBytes(number, type).hex())
  elif kind == 'z':
    v = int(rest)
    z = str(wire_format.ZigZagEncode(v))
    print(z + ' ' + z if -2**31 <= v < 2**31 else z)
  else:
    v = int(rest)
    print(struct.pack('<I', v).hex() + ' ' + struct.pack('<Q', v).hex() if v < 2**32 else struct.pack('<Q', v).hex())
)py",
                                                      args);
  std::string python;
  for (const auto& line : lines) python += line + "\n";
  // Comparing the joined texts also catches a missing or surplus line, without a separate check of
  // the count.
  EXPECT_EQ(ours, python);
}

TEST(ProtobufWire, ReadingGivesBackWhatWasWritten) {
  std::string buffer;
  // The varints are joined with nothing between them, so each has to mark its own end. One length
  // misread would shift the values after it.
  for (const std::uint64_t v : varint_values()) pw::append_varint(buffer, v);
  const char* pos = buffer.data();
  const char* const end = buffer.data() + buffer.size();
  for (const std::uint64_t v : varint_values()) {
    std::uint64_t read = 0;
    ASSERT_EQ(pw::read_varint(pos, end, read), WireStatus::ok);
    EXPECT_EQ(read, v);
  }
  // After the last value the reader must stand exactly at the end, with no byte left over.
  EXPECT_EQ(pos, end);

  velmora::Bytes fixed(12);
  // The inner call returns the place after its four bytes, where the outer one writes eight more,
  // filling the twelve bytes exactly.
  pw::write_fixed64(pw::write_fixed32(fixed.data(), 0xA1B2C3D4), 0x0102030405060708ULL);
  const std::uint8_t* p = fixed.data();
  std::uint32_t f32 = 0;
  std::uint64_t f64 = 0;
  ASSERT_EQ(pw::read_fixed32(p, fixed.data() + fixed.size(), f32), WireStatus::ok);
  ASSERT_EQ(pw::read_fixed64(p, fixed.data() + fixed.size(), f64), WireStatus::ok);
  EXPECT_EQ(f32, 0xA1B2C3D4U);
  EXPECT_EQ(f64, 0x0102030405060708ULL);
  // Both reads moved p on to the end of the buffer, so a third finds no bytes and reports
  // truncated.
  EXPECT_EQ(pw::read_fixed32(p, fixed.data() + fixed.size(), f32), WireStatus::truncated);
}

// Malformed input: each case is the bytes and the status reading a tag (then, for a length, the value) gives.
TEST(ProtobufWire, StrictRulesOnMalformedInput) {
  // The same bytes are read twice, as a plain varint and as a tag. Many rows are a good varint but
  // a bad tag, because a tag must also fit in 32 bits and have a known wire type and a field
  // number above zero.
  struct Case {
    velmora::Bytes bytes;
    WireStatus varint;
    WireStatus tag;
  };
  // Nine bytes carry 63 bits, so a tenth may add only one: 0x01 is accepted there and 0x02
  // overflows. The eleven-byte row overflows although its value bits are all zero, since its tenth
  // byte asks for another. In the row ending in 0x10 the value is 0x10 << 28 = 2^32, one more than
  // a 32-bit tag can hold.
  const Case cases[] = {
      {{}, WireStatus::truncated, WireStatus::truncated},
      {{0x80}, WireStatus::truncated, WireStatus::truncated},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, WireStatus::ok, WireStatus::tag_too_wide},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       WireStatus::varint_overflow,
       WireStatus::varint_overflow},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       WireStatus::varint_overflow,
       WireStatus::varint_overflow},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, WireStatus::ok, WireStatus::bad_wire_type},  // field 2^29 - 1, wire type 7
      {{0xF8, 0xFF, 0xFF, 0xFF, 0x0F}, WireStatus::ok, WireStatus::ok},             // field 2^29 - 1, varint
      {{0x80, 0x80, 0x80, 0x80, 0x10}, WireStatus::ok, WireStatus::tag_too_wide},
      {{0x0E}, WireStatus::ok, WireStatus::bad_wire_type},  // field 1, wire type 6
      {{0x0F}, WireStatus::ok, WireStatus::bad_wire_type},  // field 1, wire type 7
      {{0x00}, WireStatus::ok, WireStatus::zero_field_number},
      {{0x02}, WireStatus::ok, WireStatus::zero_field_number},
      {{0x08}, WireStatus::ok, WireStatus::ok},
      {{0x80, 0x01}, WireStatus::ok, WireStatus::ok},  // tag 128: field 16, varint
  };
  for (const Case& c : cases) {
    const std::uint8_t* pos = c.bytes.data();
    std::uint64_t value = 0;
    EXPECT_EQ(pw::read_varint(pos, c.bytes.data() + c.bytes.size(), value), c.varint) << to_hex(c.bytes);
    // The varint read can move the position, so the tag read starts again from the first byte.
    pos = c.bytes.data();
    pw::Tag tag;
    const WireStatus status = pw::read_tag(pos, c.bytes.data() + c.bytes.size(), tag);
    EXPECT_EQ(status, c.tag) << to_hex(c.bytes);
    if (status == WireStatus::ok) {
      EXPECT_NE(tag.field_number, 0U);
    }
  }
  pw::Tag tag;
  const velmora::Bytes seven{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  const std::uint8_t* pos = seven.data();
  EXPECT_EQ(pw::read_tag(pos, seven.data() + seven.size(), tag), WireStatus::bad_wire_type);
  // The tag is filled in even when its wire type is refused: the bytes hold 2^32 - 1, whose low
  // three bits are 7 and whose other bits are 2^29 - 1.
  EXPECT_EQ(tag.wire_type, 7U);
  EXPECT_EQ(tag.field_number, pw::kMaxFieldNumber);

  // A length is checked against the end it may use, not against the whole buffer.
  const velmora::Bytes delimited{0x03, 'a', 'b', 'c', 'd'};
  const std::uint8_t* start = delimited.data();
  const std::uint8_t* value_end = nullptr;
  // This end leaves exactly "abc" after the length byte, the tightest fit that is accepted. The
  // "d" lies beyond it.
  EXPECT_EQ(pw::read_length(start, delimited.data() + 4, value_end), WireStatus::ok);
  EXPECT_EQ(value_end, delimited.data() + 4);
  start = delimited.data();
  // Two bytes remain after the length byte while it asks for three. The buffer does hold a third,
  // but the caller's end counts.
  EXPECT_EQ(pw::read_length(start, delimited.data() + 3, value_end), WireStatus::length_too_long);
  EXPECT_EQ(pw::kNestingLimit, 100);
}

// One message with a field of each wire type, written with the primitives and read by protoc.
TEST(ProtobufWire, AMessageOfEveryWireTypeReadsInProtoc) {
  // protoc reads this without a schema, so it can only show raw values: varints as unsigned
  // numbers and fixed widths as hex. The int32 -2 therefore appears as 2^64 - 2 and the zigzag
  // form of -3 as 5.
  std::string message;
  pw::append_tag(message, 1, pw::kVarint);
  pw::append_varint(message, 150);
  pw::append_tag(message, 2, pw::kLengthDelimited);
  // The length counts the bytes of "abc" added next, and the two must agree or the following tag
  // would be read from the wrong place.
  pw::append_varint(message, 3);
  message += "abc";
  pw::append_tag(message, 3, pw::kFixed32);
  pw::append_fixed32(message, 0x01020304);
  pw::append_tag(message, 4, pw::kFixed64);
  pw::append_fixed64(message, 0x0102030405060708ULL);
  pw::append_tag(message, 5, pw::kVarint);
  pw::append_varint(message, pw::varint_of_int32(-2));
  pw::append_tag(message, 6, pw::kVarint);
  pw::append_varint(message, pw::zigzag_encode64(-3));
  pw::append_tag(message, pw::kMaxFieldNumber, pw::kVarint);
  pw::append_varint(message, 1);
  velmora::testing::ProcessOptions options;
  options.stdin_text = message;
  const auto protoc = velmora::testing::run_process({"protoc", "--decode_raw"}, options);
  ASSERT_EQ(protoc.exit_code, 0) << protoc.err;
  EXPECT_EQ(protoc.out,
            "1: 150\n2: \"abc\"\n3: 0x01020304\n4: 0x0102030405060708\n5: 18446744073709551614\n6: 5\n536870911: 1\n");
}

}  // namespace
