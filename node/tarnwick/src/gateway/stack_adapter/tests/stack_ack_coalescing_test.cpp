// Which acknowledgements of a batch are left out, and that the rest go out as they were, in order.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/gateway/stack_ack_coalescing.hpp"

namespace tarnwick::gateway {
namespace {

using Packet = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// One packet to build; the defaults give a bare acknowledgement. The cases name fields with
// designated initializers, which must follow the declaration order, so moving a field breaks them.
struct Segment {
  std::uint16_t source_port = 40000;
  std::uint32_t ack = 0;
  std::uint8_t flags = kAck;
  std::size_t data = 0;
  std::uint8_t protocol = 6;
  // 0x2000 sets more-fragments with offset zero, which makes a first fragment.
  std::uint16_t fragment = 0;  // flags and offset field
  std::uint8_t destination_last = 1;
};

// Lays out a 20-byte IPv4 header, a 20-byte TCP header without options, and the data. Both
// checksums and the sequence number stay zero. Another protocol number changes only byte 9: the
// UDP case still carries TCP-shaped bytes.
Packet build(const Segment& s) {
  const std::size_t total = 20 + 20 + s.data;
  Packet p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[6] = static_cast<std::uint8_t>(s.fragment >> 8);
  p[7] = static_cast<std::uint8_t>(s.fragment);
  p[8] = 64;
  p[9] = s.protocol;
  const std::uint8_t source[4] = {10, 1, 0, 2};
  const std::uint8_t destination[4] = {10, 1, 0, s.destination_last};
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = source[i];
    p[16 + i] = destination[i];
  }
  std::uint8_t* tcp = p.data() + 20;
  tcp[0] = static_cast<std::uint8_t>(s.source_port >> 8);
  tcp[1] = static_cast<std::uint8_t>(s.source_port);
  tcp[2] = 0x1F;
  tcp[3] = 0x90;
  // Big-endian, highest byte first: 0x100 becomes 00 00 01 00.
  for (int i = 0; i < 4; ++i) tcp[8 + i] = static_cast<std::uint8_t>(s.ack >> (24 - 8 * i));
  // The header length sits in the high four bits, in 32-bit words: 5 words are 20 bytes.
  tcp[12] = 5 << 4;
  tcp[13] = s.flags;
  for (std::size_t i = 0; i < s.data; ++i) tcp[20 + i] = static_cast<std::uint8_t>(i);
  return p;
}

// Each case lists a batch and the indices that must survive. A packet may go only if it is a bare
// acknowledgement and a later packet of the same connection carries a higher number, so the near
// misses each break one of those conditions.
TEST(StackAckCoalescing, LeavesOutOnlyAcknowledgementsALaterPacketOfTheirConnectionGoesPast) {
  struct Case {
    std::string name;
    std::vector<Segment> batch;
    std::vector<std::size_t> kept;  // indices into batch, in order
  };
  const Segment other_flow{.source_port = 40001, .ack = 2000};
  // Higher is meant modulo 2^32: from 0xFFFFFF00 to 0x100 is 512 forward, though the plain value
  // is smaller. An equal number does not count as higher, so repeated acknowledgements all stay.
  const std::vector<Case> cases = {
      {"a later bare acknowledgement", {{.ack = 1000}, {.ack = 2000}}, {1}},
      {"three in a row keep the last", {{.ack = 1000}, {.ack = 2000}, {.ack = 3000}}, {2}},
      {"a repeated number is the sender's loss signal", {{.ack = 1000}, {.ack = 1000}, {.ack = 1000}}, {0, 1, 2}},
      {"other connections are their own", {{.ack = 1000}, other_flow}, {0, 1}},
      {"another destination is another connection", {{.ack = 1000}, {.ack = 2000, .destination_last = 9}}, {0, 1}},
      {"interleaved connections", {{.ack = 1000}, {.source_port = 40001, .ack = 10}, {.ack = 2000},
                                   {.source_port = 40001, .ack = 20}}, {2, 3}},
      {"data acknowledging further", {{.ack = 1000}, {.ack = 2000, .flags = kAck | kPsh, .data = 100}}, {1}},
      {"data is never left out", {{.ack = 1000, .flags = kAck | kPsh, .data = 10}, {.ack = 2000}}, {0, 1}},
      {"a FIN is never left out", {{.ack = 1000, .flags = kAck | kFin}, {.ack = 2000}}, {0, 1}},
      {"a later FIN supersedes", {{.ack = 1000}, {.ack = 2000, .flags = kAck | kFin}}, {1}},
      {"a RST is never left out", {{.ack = 1000, .flags = kAck | kRst}, {.ack = 2000}}, {0, 1}},
      {"a SYN is never left out", {{.ack = 1000, .flags = kAck | kSyn}, {.ack = 2000}}, {0, 1}},
      {"a later packet without ACK tells nothing", {{.ack = 1000}, {.ack = 2000, .flags = kRst}}, {0, 1}},
      {"across the wrap of the numbers", {{.ack = 0xFFFFFF00u}, {.ack = 0x100}}, {1}},
      {"a smaller later number supersedes nothing", {{.ack = 2000}, {.ack = 1000}}, {0, 1}},
      {"PSH on a bare acknowledgement", {{.ack = 1000, .flags = kAck | kPsh}, {.ack = 2000}}, {1}},
      {"UDP is left alone", {{.ack = 1000, .protocol = 17}, {.ack = 2000, .protocol = 17}}, {0, 1}},
      {"fragments are left alone", {{.ack = 1000, .fragment = 0x2000}, {.ack = 2000}}, {0, 1}},
      {"one packet", {{.ack = 1000}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> batch;
    for (const auto& s : c.batch) batch.push_back(build(s));
    // Copied before the call, because the call takes packets out of the batch and the kept indices
    // refer to the full one.
    const std::vector<Packet> original = batch;
    std::vector<Packet> dropped = {Packet(3, 7)};  // what was there stays
    const std::size_t count = drop_superseded_acks(batch, dropped);
    std::vector<Packet> expected;
    for (const std::size_t i : c.kept) expected.push_back(original[i]);
    // Compares whole packets, so a changed byte or a swapped order fails as well as a wrong
    // choice.
    EXPECT_EQ(batch, expected);
    EXPECT_EQ(count, original.size() - c.kept.size());
    // Stops the test here on a mismatch, since front() on an empty vector would be undefined.
    ASSERT_EQ(dropped.size(), 1 + count);
    EXPECT_EQ(dropped.front(), Packet(3, 7));
    for (std::size_t i = 1; i < dropped.size(); ++i) {
      // 20 bytes of IP header and 20 of TCP header, with no data.
      EXPECT_EQ(dropped[i].size(), 40u);  // only bare acknowledgements leave
    }
  }
}

// Each shape is a bare acknowledgement of 1000 spoiled in one place, followed by a sound one of
// 2000. Unspoiled, the first would be dropped, as the first case above shows, so keeping both can
// only come from the spoiled header.
TEST(StackAckCoalescing, CutOrStrangeHeadersAreLeftAlone) {
  Packet bare = build({.ack = 1000});
  Packet later = build({.ack = 2000});
  std::vector<Packet> shapes;
  Packet cut = bare;
  // Leaves 10 bytes of TCP header, which end in the middle of the acknowledgement number.
  cut.resize(30);  // the TCP header cut
  shapes.push_back(cut);
  Packet long_total = bare;
  // Claims 60 bytes where the packet has 40.
  long_total[3] = 60;  // total length past the bytes
  shapes.push_back(long_total);
  Packet bad_offset = bare;
  // Byte 32 is the TCP header's byte 12; 15 words claim 60 bytes where 20 remain.
  bad_offset[32] = 15 << 4;  // TCP header longer than the packet
  shapes.push_back(bad_offset);
  Packet version6 = bare;
  // Version 6, with the header length nibble still 5.
  version6[0] = 0x65;
  shapes.push_back(version6);
  Packet short_ihl = bare;
  // Version 4 with a header of 4 words, 16 bytes, under IPv4's minimum of 20.
  short_ihl[0] = 0x44;
  shapes.push_back(short_ihl);
  for (const auto& shape : shapes) {
    std::vector<Packet> batch = {shape, later};
    std::vector<Packet> dropped;
    EXPECT_EQ(drop_superseded_acks(batch, dropped), 0u);
    EXPECT_EQ(batch.size(), 2u);
  }
}

}  // namespace
}  // namespace tarnwick::gateway
