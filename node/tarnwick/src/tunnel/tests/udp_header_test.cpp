// The UDP tunnel header, the receive check of one datagram, the SYN/SACK and hole-punch datagrams.
#include <gtest/gtest.h>

#include "tarnwick/stun/stun_codec.hpp"
#include "tarnwick/stun/transaction_marker.hpp"
#include "tarnwick/tunnel/udp_header.hpp"

namespace tarnwick::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

ByteBuf buf(const Bytes& bytes) { return ByteBuf::copy_from(bytes); }

// The length field is set apart from the real payload size, so a case can build a header that
// contradicts its datagram. The 0xAB filler stays only after the header, which overwrites the
// first bytes.
Bytes datagram(std::uint32_t conn_id, std::uint8_t type, std::uint16_t len, std::size_t payload) {
  Bytes out(kUdpHeaderSize + payload, 0xAB);
  UDPTunnelHeader{conn_id, type, 0, len}.write(out.data());
  return out;
}

TEST(UdpHeader, ReceiveCheck) {
  stun::StunMessage request;
  request.transaction_id = stun::make_marked_transaction_id(7);
  // The magic cookie 21 12 A4 42 starts at offset 4, so a little-endian read at offset 6 gives
  // 0x42A4, which is 17060. This datagram can therefore pass only by being recognised as STUN, not
  // by its length.
  const Bytes stun_bytes = *stun::encode_stun_message(request);  // 20 bytes; bytes 6-7 read as len 17060
  struct Case {
    const char* name;
    Bytes bytes;
    bool accept_stun;
    std::optional<std::string> error;  // none: accepted unchanged
  };
  // A tunnel datagram passes when its size is len + 8: 1492 + 8 = 1500, while len 8 calls for 16
  // bytes, not 20. The "real len" in the error text counts the header too.
  const Case cases[] = {
      {"7 bytes", Bytes(7, 0x41), true, "udp packet size too small: 7, packet: b\"AAAAAAA\""},
      {"8 bytes, len 0", datagram(1, 3, 0, 0), false, std::nullopt},
      {"stun accepted", stun_bytes, true, std::nullopt},
      {"stun refused without accept_stun", stun_bytes, false,
       "udp packet payload len not match: header len: 17060, real len: 20"},
      {"20 bytes with len 8", datagram(1, 3, 8, 12), false,
       "udp packet payload len not match: header len: 8, real len: 20"},
      {"1500 bytes", datagram(9, 3, 1492, 1492), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zc_packet_from_datagram(buf(c.bytes), c.accept_stun);
    if (c.error) {
      ASSERT_FALSE(r);
      // Ends the test on another error kind, since the next line dereferences this pointer.
      ASSERT_NE(r.error().get<TunnelError::InvalidPacket>(), nullptr);
      EXPECT_EQ(r.error().get<TunnelError::InvalidPacket>()->text, *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r.value().kind(), ZCPacketType::UDP);
      EXPECT_EQ(Bytes(r.value().bytes().begin(), r.value().bytes().end()), c.bytes);
    }
  }
}

TEST(UdpHeader, StunRecognition) {
  // Type 0x0001, length 0, then the magic cookie: eight bytes are enough for recognition.
  Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(is_stun_datagram(b));
  b[0] = 0x3F;
  EXPECT_TRUE(is_stun_datagram(b));
  b[0] = 0x40;  // the top bits of a STUN type are zero
  EXPECT_FALSE(is_stun_datagram(b));
  // Restores a valid type, so that the altered cookie alone causes the refusal.
  b[0] = 0x00;
  b[7] = 0x43;
  EXPECT_FALSE(is_stun_datagram(b));
}

TEST(UdpHeader, SynSackAndHolePunchLayouts) {
  const auto sack = make_sack(0x01020304, 0x8877665544332211ULL);
  // Conn id, len and nonce are all little-endian; the type is at offset 4 and the padding at 5.
  EXPECT_EQ(Bytes(sack.begin(), sack.end()),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x08, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  const auto syn = make_syn(0x01020304, 0x8877665544332211ULL);
  EXPECT_EQ(syn[4], 1);
  EXPECT_EQ(read_nonce(syn), 0x8877665544332211ULL);
  EXPECT_EQ(debug_string(UDPTunnelHeader::read(syn.data())),
            "UDPTunnelHeader { conn_id: 16909060, msg_type: Syn(1), padding: 0, len: 8 }");
  // Type 4 has no name, so it prints as a bare number.
  EXPECT_EQ(debug_string(UDPTunnelHeader{1, 4, 0, 0}), "UDPTunnelHeader { conn_id: 1, msg_type: 4, padding: 0, len: 0 }");

  ZCPacket a = new_hole_punch_packet(1, 32);
  ZCPacket b = new_hole_punch_packet(1, 32);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a.kind(), ZCPacketType::UDP);
  EXPECT_EQ(udp_header_of(a), (UDPTunnelHeader{1, 5, 0, 32}));
  // Skips the 8 header bytes, which are equal in both packets.
  EXPECT_FALSE(std::equal(a.bytes().begin() + 8, a.bytes().end(), b.bytes().begin() + 8));  // random bytes
  EXPECT_EQ(new_hole_punch_packet(7, 5).size(), 13u);
}

}  // namespace
}  // namespace tarnwick::tunnel
