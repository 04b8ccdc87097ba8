// The reassembler against scapy's fragment(): shuffled fragments of UDP datagrams come back whole; the bounds,
// overlaps, malformed lengths and expiry; and the composer's packets read back by scapy (checksums, flags,
// offsets) and put together again by scapy's defragment().
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/gateway/ip_reassembler.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velmora::net::Ipv4Addr;

const Ipv4Addr kSource{{10, 144, 0, 7}};
const Ipv4Addr kDestination{{10, 77, 0, 5}};

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One IPv4 fragment by hand: offset in bytes (a multiple of 8), more-fragments, payload.
Bytes fragment(std::uint16_t id, std::uint32_t offset, bool more, const Bytes& payload, Ipv4Addr source = kSource) {
  Bytes p(20, 0);
  p[0] = 0x45;
  const std::size_t total = 20 + payload.size();
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[4] = static_cast<std::uint8_t>(id >> 8);
  p[5] = static_cast<std::uint8_t>(id);
  const std::uint16_t fo = static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8));
  p[6] = static_cast<std::uint8_t>(fo >> 8);
  p[7] = static_cast<std::uint8_t>(fo);
  p[8] = 64;
  p[9] = 17;
  std::copy(source.octets.begin(), source.octets.end(), p.begin() + 12);
  std::copy(kDestination.octets.begin(), kDestination.octets.end(), p.begin() + 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(IpReassembler, ShuffledFragmentsOfScapyComeBackWhole) {
  struct SplitCase {
    int size, piece, seed;
  };
  for (const SplitCase c : {SplitCase{12'000, 1480, 1}, SplitCase{3000, 8, 2}, SplitCase{1473, 1472, 3},
                            SplitCase{65'000, 1200, 4}}) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.piece));
    auto r = velmora::testing::run_oracle(
        "fragments.py", {"split", std::to_string(c.size), std::to_string(c.piece), std::to_string(c.seed)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines.back().rfind("datagram ", 0), 0u);
    const std::string want = lines.back().substr(9);
    lines.pop_back();
    velmora::async::ManualClock clock;
    IpReassembler reassembler(ReassemblyLimits{.fragments_per_datagram = 512}, clock);
    std::optional<Bytes> whole;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto got = reassembler.add_fragment(kSource, kDestination, from_hex(lines[i]));
      if (i + 1 < lines.size()) {
        EXPECT_FALSE(got) << "completed early at fragment " << i;
      } else {
        whole = std::move(got);
      }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(to_hex(*whole), want);
    EXPECT_EQ(reassembler.pending(), 0u);
    EXPECT_EQ(reassembler.pending_bytes(), 0u);
  }
}

TEST(IpReassembler, OverlapsRepeatsLengthsAndIndependentKeys) {
  velmora::async::ManualClock clock;
  IpReassembler r({}, clock);
  const Bytes a = filled(16, 1), b = filled(16, 2), c = filled(5, 3);
  // A repeat and a piece starting inside an earlier one are refused; touching pieces are kept.
  EXPECT_FALSE(r.add_fragment(kSource, kDestination, fragment(7, 0, true, a)));
  EXPECT_FALSE(r.add_fragment(kSource, kDestination, fragment(7, 0, true, a)));
  EXPECT_FALSE(r.add_fragment(kSource, kDestination, fragment(7, 8, true, b)));
  // The same id from another source is a datagram of its own.
  const Ipv4Addr other{{10, 144, 0, 8}};
  auto alone = r.add_fragment(other, kDestination, fragment(7, 0, false, c, other));
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, c);
  EXPECT_FALSE(r.add_fragment(kSource, kDestination, fragment(7, 32, false, c)));  // 16..32 still missing
  auto whole = r.add_fragment(kSource, kDestination, fragment(7, 16, true, b));
  ASSERT_TRUE(whole);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(*whole, want);
  EXPECT_EQ(r.counters().overlapping, 2u);

  // Lengths: total length past the bytes present, below the header, and an offset that ends past 65,535.
  Bytes claims_more = fragment(9, 0, true, a);
  claims_more[3] += 8;
  Bytes below_header = fragment(9, 0, true, a);
  below_header[2] = 0;
  below_header[3] = 10;
  const Bytes past_end = fragment(9, 65'528, false, a);
  for (const Bytes& bad : {claims_more, below_header, past_end, Bytes(19, 0x45)}) {
    EXPECT_FALSE(r.add_fragment(kSource, kDestination, bad));
  }
  EXPECT_EQ(r.counters().malformed, 4u);
  EXPECT_EQ(r.pending(), 0u);

  // Pieces that add up to the total while one of them lies past it (the gap is what is missing): dropped whole,
  // nothing written past the end.
  EXPECT_FALSE(r.add_fragment(kSource, kDestination, fragment(11, 16, true, filled(8, 4))));
  EXPECT_FALSE(r.add_fragment(kSource, kDestination, fragment(11, 8, false, filled(8, 5))));
  EXPECT_EQ(r.counters().inconsistent, 1u);
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.pending_bytes(), 0u);
}

TEST(IpReassembler, BoundsAndExpiry) {
  velmora::async::ManualClock clock;
  IpReassembler r(ReassemblyLimits{.timeout = std::chrono::seconds(10), .datagrams_per_source = 3,
                                   .fragments_per_datagram = 2, .bytes = 64},
                  clock);
  for (std::uint16_t id = 1; id <= 4; ++id) r.add_fragment(kSource, kDestination, fragment(id, 0, true, filled(8, 0)));
  EXPECT_EQ(r.pending(), 3u);  // the fourth datagram of one source is refused
  EXPECT_EQ(r.counters().over_limit, 1u);
  // Another source still gets its own.
  const Ipv4Addr other{{10, 144, 0, 9}};
  r.add_fragment(other, kDestination, fragment(1, 0, true, filled(8, 0), other));
  EXPECT_EQ(r.pending(), 4u);
  // Fragments per datagram, then bytes in all.
  r.add_fragment(kSource, kDestination, fragment(1, 8, true, filled(8, 0)));
  r.add_fragment(kSource, kDestination, fragment(1, 16, true, filled(8, 0)));
  EXPECT_EQ(r.counters().over_limit, 2u);
  r.add_fragment(kSource, kDestination, fragment(2, 8, true, filled(72, 0)));  // more than the bound holds at all
  EXPECT_EQ(r.counters().over_limit, 3u);
  EXPECT_EQ(r.pending_bytes(), 40u);
  // A new datagram whose first fragment the bytes bound refuses leaves no record behind.
  const Ipv4Addr third{{10, 144, 0, 11}};
  for (std::uint16_t id = 1; id <= 3; ++id) r.add_fragment(third, kDestination, fragment(id, 0, true, filled(72, 0), third));
  EXPECT_EQ(r.counters().over_limit, 6u);
  EXPECT_EQ(r.pending(), 4u);
  EXPECT_EQ(r.counters().evicted, 0u);

  // Exactly the time-out stays; a fragment refreshes its datagram.
  clock.advance(std::chrono::seconds(5));
  r.add_fragment(kSource, kDestination, fragment(3, 8, true, filled(8, 0)));
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(r.remove_expired(), 0u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(r.remove_expired(), 3u);
  EXPECT_EQ(r.pending(), 1u);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(r.remove_expired(), 1u);
  EXPECT_EQ(r.pending_bytes(), 0u);
  // The source's count went with them: new datagrams are taken again.
  r.add_fragment(kSource, kDestination, fragment(5, 0, true, filled(8, 0)));
  EXPECT_EQ(r.pending(), 1u);
}

// Stale first fragments from many sources fill the bytes bound; each new datagram then takes the place of the one
// longest without a fragment, so a live datagram (refreshed by its fragments) still completes.
TEST(IpReassembler, AtTheBytesBoundTheDatagramLongestWithoutAFragmentGivesWay) {
  velmora::async::ManualClock clock;
  IpReassembler r(ReassemblyLimits{.timeout = std::chrono::seconds(10), .bytes = 3000}, clock);
  auto source = [](std::uint8_t n) { return Ipv4Addr{{10, 144, 1, n}}; };
  struct Step {
    std::uint8_t source;
    std::uint32_t offset;
    bool more;
    std::size_t size;
    std::vector<std::uint8_t> pending_sources;  // afterwards, in order
  };
  const std::vector<Step> steps = {
      {1, 0, true, 1000, {1}},
      {2, 0, true, 1000, {1, 2}},
      {3, 0, true, 1000, {1, 2, 3}},
      {4, 0, true, 1000, {2, 3, 4}},     // 1 waited longest
      {2, 1000, true, 400, {2, 4}},      // 2's own room: 3 waited longest of the others
      {5, 0, true, 592, {2, 4, 5}},      // fits, with room for the last piece of 4
      {4, 1000, false, 8, {2, 5}},       // 4 completes and leaves
  };
  std::size_t completed = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(int(step.source));
    clock.advance(std::chrono::milliseconds(1));
    auto whole = r.add_fragment(source(step.source), kDestination,
                                fragment(7, step.offset, step.more, filled(step.size, step.source), source(step.source)));
    if (whole) {
      ++completed;
      EXPECT_EQ(whole->size(), 1008u);
    }
    EXPECT_EQ(r.pending(), step.pending_sources.size());
    EXPECT_LE(r.pending_bytes(), 3000u);
  }
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(r.counters().evicted, 2u);
  EXPECT_EQ(r.counters().over_limit, 0u);
}

TEST(ComposeIpv4Packets, ScapyReadsThePiecesAndPutsThemTogether) {
  struct ComposeCase {
    std::size_t payload, piece;
    std::vector<std::string> heads;  // flags offset of each piece
  };
  const ComposeCase cases[] = {
      {0, 1280, {"DF 0"}},
      {1280, 1280, {"DF 0"}},
      {1281, 1280, {"MF 0", " 160"}},
      {1201, 1200, {"MF 0", " 150"}},
      {3000, 1200, {"MF 0", "MF 150", " 300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes buffer(20 + c.payload);
    for (std::size_t i = 0; i < c.payload; ++i) buffer[20 + i] = static_cast<std::uint8_t>(i * 13 + 1);
    const Bytes payload(buffer.begin() + 20, buffer.end());
    std::string hex;
    compose_ipv4_packets(buffer, c.payload, c.piece, Ipv4Addr{{10, 77, 0, 5}}, kSource, 17, 0xbeef,
                         [&](std::span<const std::uint8_t> packet) { hex += to_hex(packet) + "\n"; });
    auto r = velmora::testing::run_oracle("fragments.py", {"read"}, hex);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), c.heads.size() + 1) << r.out;
    std::size_t left = c.payload;
    for (std::size_t i = 0; i < c.heads.size(); ++i) {
      const std::size_t piece = std::min(left, c.piece);
      left -= piece;
      const std::string flags_offset = c.heads[i];
      EXPECT_EQ(lines[i], "ok " + flags_offset + " 48879 32 17 10.77.0.5 10.144.0.7 " + std::to_string(20 + piece));
    }
    EXPECT_EQ(lines.back(), "whole " + to_hex(payload));
  }
}

}  // namespace
}  // namespace tarnwick::gateway

namespace tarnwick::gateway {
namespace {

// The sum against scapy's checksum() over every length up to 140 at every alignment of 8 (the word steps and their
// tails), then a carried-in start, as the UDP pseudo-header passes one, against the plain sum of the words.
TEST(OnesComplementSum, MatchesScapyAtEveryLengthAndAlignment) {
  Bytes storage(160);
  std::uint32_t state = 12345;
  for (auto& b : storage) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  // Runs of 0xff make the folding carry.
  std::fill(storage.begin() + 40, storage.begin() + 90, 0xff);
  std::string hex;
  std::vector<std::uint16_t> ours;
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length <= 140; ++length) {
      const std::span<const std::uint8_t> bytes(storage.data() + offset, length);
      hex += to_hex(bytes) + "\n";
      ours.push_back(static_cast<std::uint16_t>(~ones_complement_sum(bytes)));
    }
  }
  auto r = velmora::testing::run_python(
      "import sys\nfrom scapy.utils import checksum\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n    print(checksum(bytes.fromhex(line)))\n",
      {}, hex);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // scapy gives 0xffff for an all-zero input's inverted 0 the same way; compare as sums.
    EXPECT_EQ(ours[i], static_cast<std::uint16_t>(std::stoul(lines[i]))) << "case " << i;
  }
  const Bytes some = filled(37, 3);
  std::uint64_t plain = 0;
  for (std::size_t i = 0; i < some.size(); i += 2) {
    plain += (std::uint32_t{some[i]} << 8) | (i + 1 < some.size() ? some[i + 1] : 0);
  }
  for (const std::uint32_t start : {0u, 1u, 0xffffu, 0x1fffeu, 0xffff'ffffu}) {
    std::uint64_t expected = plain + start;
    while (expected >> 16) expected = (expected & 0xffff) + (expected >> 16);
    EXPECT_EQ(ones_complement_sum(some, start), expected) << start;
  }
}

}  // namespace
}  // namespace tarnwick::gateway
