/*
 * Pins down the codec's wire format and its behaviour on partial, oversized and raw input. The
 * tests encode into a ByteBuffer or fill it by hand, then call decode on that same buffer, which
 * consumes what it accepts. A decode has three outcomes that the checks keep apart: an error,
 * success without a frame because more bytes are needed, and a frame, which may be empty.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "service/transport/bytes_codec.hpp"

namespace service::transport {
namespace {

velmora::Bytes header_of(size_t length) {
  uint8_t out[4];
  size_t n = BytesCodec::write_header(length, out);
  return velmora::Bytes(out, out + n);
}

// The low two bits of the first byte hold the header size minus one, and the length sits above
// them, little-endian. So 63 gives 63 << 2 = 0xfc in one byte, while 64 gives (64 << 2) | 1 =
// 0x0101 in two and 16384 gives (16384 << 2) | 2 = 0x010002 in three.
TEST(BytesCodec, ShortestHeaderAtEveryBoundary) {
  struct Case {
    size_t length;
    velmora::Bytes header;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0xfc}},
      {64, {0x01, 0x01}},
      {16383, {0xfd, 0xff}},
      {16384, {0x02, 0x00, 0x01}},
      {4194303, {0xfe, 0xff, 0xff}},
      {4194304, {0x03, 0x00, 0x00, 0x01}},
      {1073741823, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) EXPECT_EQ(header_of(c.length), c.header) << c.length;
}

TEST(BytesCodec, EncodeThenDecodeEachBoundaryBelowFourMegabytes) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{16383}, size_t{16384}, size_t{4194303}}) {
    BytesCodec codec;
    ByteBuffer wire;
    velmora::Bytes payload(length, 0x5a);
    ASSERT_TRUE(codec.encode(payload, wire));
    EXPECT_EQ(wire.size(), length + header_of(length).size());
    auto frame = codec.decode(wire);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->has_value()) << length;
    EXPECT_EQ(**frame, payload);
    EXPECT_TRUE(wire.empty());
  }
}

TEST(BytesCodec, OverflowAppendsNothing) {
  // An untouched anonymous mapping stands for a payload of 2^30 bytes without using the memory.
  size_t length = size_t{1} << 30;
  void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  BytesCodec codec;
  ByteBuffer out;
  // A byte already in the buffer shows that a refused encode leaves earlier content in place as
  // well as adding nothing.
  out.push_back(7);
  auto result = codec.encode(std::span<const uint8_t>(static_cast<const uint8_t*>(map), length), out);
  // Unmapped before the assertions, since a failing ASSERT returns from the test at once.
  munmap(map, length);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(result.error().message, "Overflow");
  EXPECT_EQ(out.size(), 1u);
}

TEST(BytesCodec, IncompleteHeaderAndPayloadWaitWithoutLosingTheirPlace) {
  BytesCodec codec;
  ByteBuffer in;
  in.push_back(0x01);  // a 2-byte header announced
  auto r = codec.decode(in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(in.size(), 1u);
  in.push_back(0x01);  // header complete: 64 bytes follow
  // Each pass decodes with i of the 64 payload bytes present. The header was taken on the first
  // pass, so the codec itself has to remember the announced length between calls.
  for (int i = 0; i < 64; ++i) {
    auto step = codec.decode(in);
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->has_value()) << i;
    EXPECT_TRUE(codec.payload_pending());
    in.push_back(static_cast<uint8_t>(i));
  }
  auto done = codec.decode(in);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->has_value());
  ASSERT_EQ((*done)->size(), 64u);
  EXPECT_EQ((**done)[63], 63);
  EXPECT_FALSE(codec.payload_pending());
}

TEST(BytesCodec, TwoFramesInOneBufferComeOutOneByOne) {
  BytesCodec codec;
  ByteBuffer in;
  ASSERT_TRUE(codec.encode(velmora::Bytes{1, 2}, in));
  // An empty payload travels as the single byte 0x00 and must come out as a frame of no bytes, not
  // as "no frame yet".
  ASSERT_TRUE(codec.encode(velmora::Bytes{}, in));
  auto first = codec.decode(in);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, (velmora::Bytes{1, 2}));
  auto second = codec.decode(in);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_TRUE((*second)->empty());
  auto none = codec.decode(in);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(BytesCodec, LengthLimitIsInclusive) {
  // Only the header is supplied: 100 is accepted and waits for its payload, while 101 is refused
  // from the length alone.
  for (size_t announced : {size_t{100}, size_t{101}}) {
    BytesCodec codec;
    codec.max_packet_length = 100;
    ByteBuffer in;
    uint8_t header[4];
    in.append(header, BytesCodec::write_header(announced, header));
    auto r = codec.decode(in);
    if (announced == 100) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, "Too big packet");
      EXPECT_EQ(in.size(), 2u);  // nothing consumed
      EXPECT_FALSE(codec.payload_pending());
    }
  }
}

TEST(BytesCodec, LongerHeaderThanNeededIsAccepted) {
  BytesCodec codec;
  ByteBuffer in;
  // Ten would fit a one-byte header (0x28); here (10 << 2) | 3 = 43 spreads it over four bytes,
  // 0x2b 0x00 0x00 0x00.
  uint32_t value = (10u << 2) | 3;
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<uint8_t>(value >> (8 * i)));
  for (int i = 0; i < 10; ++i) in.push_back(static_cast<uint8_t>(i));
  auto r = codec.decode(in);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->size(), 10u);
}

TEST(BytesCodec, HugeAnnouncedFrameReservesAtMostQuarterMegabyte) {
  BytesCodec codec;
  ByteBuffer in(16);
  uint8_t header[4];
  in.append(header, BytesCodec::write_header(BytesCodec::kMaxFrameLength, header));
  auto r = codec.decode(in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Together the two bounds say that decode makes room for kMaxReservation further bytes, however
  // long the announced frame is; the 16 allows for the buffer's initial size.
  EXPECT_LE(in.capacity(), BytesCodec::kMaxReservation + 16);
  EXPECT_GE(in.free_capacity(), BytesCodec::kMaxReservation);
}

// Raw mode has no headers: three bytes stay three on the wire, and a decode takes whatever the
// buffer holds as one frame. An empty buffer still gives no frame rather than an empty one.
TEST(BytesCodec, RawModePassesBytesThrough) {
  BytesCodec codec;
  codec.raw = true;
  ByteBuffer in;
  auto empty = codec.decode(in);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(codec.encode(velmora::Bytes{0x01, 0x02, 0x03}, in));
  EXPECT_EQ(in.size(), 3u);
  auto all = codec.decode(in);
  ASSERT_TRUE(all && all->has_value());
  EXPECT_EQ(**all, (velmora::Bytes{0x01, 0x02, 0x03}));
}

}  // namespace
}  // namespace service::transport
