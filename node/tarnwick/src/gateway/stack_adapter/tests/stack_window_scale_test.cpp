// The shift a stack offers for its window, and the rewrite of its SYNs' window scale option: the option byte
// changes, the TCP checksum still sums right, and anything that is not a whole SYN with the option is left as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "../src/stack_window_scale.hpp"
#include "tcp_sum_check.hpp"

namespace tarnwick::gateway::detail {
namespace {

using Packet = std::vector<std::uint8_t>;

// An IPv4 TCP segment with `options` (padded to 4 bytes with end-of-list) and a right checksum.
Packet segment(std::uint8_t flags, const std::vector<std::uint8_t>& options, std::uint16_t fragment = 0) {
  std::vector<std::uint8_t> padded = options;
  while (padded.size() % 4 != 0) padded.push_back(0);
  const std::size_t tcp_length = 20 + padded.size();
  Packet p(20 + tcp_length, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = static_cast<std::uint8_t>(fragment >> 8);
  p[7] = static_cast<std::uint8_t>(fragment);
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addresses[8] = {10, 81, 0, 2, 10, 81, 0, 1};
  for (int i = 0; i < 8; ++i) p[12 + i] = addresses[i];
  p[20] = 0x27;  // ports 10001 -> 8080
  p[21] = 0x11;
  p[22] = 0x1F;
  p[23] = 0x90;
  p[24] = 0x12;  // sequence number
  p[25] = 0x34;
  p[32] = static_cast<std::uint8_t>((tcp_length / 4) << 4);
  p[33] = flags;
  p[34] = 0xFF;  // window
  p[35] = 0xFF;
  for (std::size_t i = 0; i < padded.size(); ++i) p[40 + i] = padded[i];
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(tcp_length);
  for (std::size_t i = 12; i < 20; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  for (std::size_t i = 20; i < p.size(); i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  p[36] = static_cast<std::uint8_t>(checksum >> 8);
  p[37] = static_cast<std::uint8_t>(checksum);
  return p;
}

constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;
const std::vector<std::uint8_t> kMss = {2, 4, 0x04, 0xD8};

TEST(StackWindowScale, TheShiftIsTheSmallestThatHoldsTheWindow) {
  const struct {
    std::uint32_t window;
    int shift;
  } cases[] = {{0, 1}, {16384, 1}, {131070, 1}, {131071, 2}, {131072, 2}, {1u << 20, 5}, {(1u << 20) - 32, 4},
               {std::numeric_limits<std::uint32_t>::max(), 14}};
  for (const auto& c : cases) EXPECT_EQ(receive_scale_for(c.window), c.shift) << c.window;
}

TEST(StackWindowScale, ASynsOptionIsRewrittenWithItsChecksumAndNothingElseIs) {
  const struct {
    const char* what;
    Packet packet;
    bool changed;
  } cases[] = {
      // The option at an even and at an odd offset of the segment (its byte falls in either half of a word).
      {"SYN, MSS then NOP and scale", segment(kSyn, {2, 4, 0x04, 0xD8, 1, 3, 3, 1}), true},
      {"SYN-ACK, scale right after the header", segment(kSyn | kAck, {3, 3, 1, 1, 2, 4, 0x04, 0xD8}), true},
      {"SYN with the shift already wanted", segment(kSyn, {2, 4, 0x04, 0xD8, 1, 3, 3, 7}), false},
      {"SYN without a scale option", segment(kSyn, kMss), false},
      {"plain ACK carrying the option's bytes", segment(kAck, {1, 3, 3, 1}), false},
      {"scale after the end of the list", segment(kSyn, {0, 3, 3, 1}), false},
      {"scale of a wrong length", segment(kSyn, {3, 4, 1, 0}), false},
      {"an option running past the header", segment(kSyn, {1, 1, 2, 9}), false},
      {"a zero-length option", segment(kSyn, {2, 0, 3, 3, 1}), false},
      {"a fragment", segment(kSyn, {1, 3, 3, 1}, 0x2000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Packet packet = c.packet;
    ASSERT_TRUE(test_support::tcp_checksum_right(packet));
    EXPECT_EQ(set_syn_window_scale(packet, 7), c.changed);
    EXPECT_TRUE(test_support::tcp_checksum_right(packet));
    Packet expected = c.packet;
    if (c.changed) {
      for (std::size_t at = 40; at + 2 < expected.size(); ++at) {
        if (expected[at] == 3 && expected[at + 1] == 3) {
          expected[at + 2] = 7;
          break;
        }
      }
      expected[36] = packet[36];
      expected[37] = packet[37];
    }
    EXPECT_EQ(packet, expected);
  }
}

TEST(StackWindowScale, CutPacketsAreLeftAlone) {
  const Packet whole = segment(kSyn, {2, 4, 0x04, 0xD8, 1, 3, 3, 1});
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    Packet cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const Packet before = cut;
    EXPECT_FALSE(set_syn_window_scale(cut, 7));
    EXPECT_EQ(cut, before);
  }
  Packet not_ipv4 = whole;
  not_ipv4[0] = 0x65;
  EXPECT_FALSE(set_syn_window_scale(not_ipv4, 7));
  Packet not_tcp = whole;
  not_tcp[9] = 17;
  EXPECT_FALSE(set_syn_window_scale(not_tcp, 7));
}

}  // namespace
}  // namespace tarnwick::gateway::detail
