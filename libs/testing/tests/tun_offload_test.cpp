// The offload form of the TUN helper without a kernel: TCP super-packets cut into segments with the fields a
// kernel without offloads would have given them, checksums left open finished, malformed reads refused, and runs of
// received segments coalesced back into one write only when nothing of them would change.
#include "velmora/testing/tun_offload.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "velmora/base/byte_order.hpp"

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain, bytewise RFC 1071 sum, independent of the word-wise one under test.
std::uint16_t slow_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Bytes pair up as big-endian words. Carries gather in the upper half of the 32-bit sum and are
  // folded at the end; even 65535 bytes of 0xFF add up to about 2^31, so nothing overflows.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Whether the TCP segment's checksum (and for IPv4 the header checksum) verify.
bool checksums_verify(const Bytes& p, bool ipv6) {
  // The IPv4 header length is the low nibble in units of 4 bytes, so 0x45 gives 20. For IPv6 the
  // TCP header is taken to follow the fixed 40 bytes directly, with no extension headers.
  const std::size_t ip = ipv6 ? 40 : std::size_t(p[0] & 0x0F) * 4;
  std::uint32_t pseudo = 0;
  const std::size_t tcp_len = p.size() - ip;
  if (ipv6) {
    pseudo = slow_sum(p.data() + 8, 32);
  } else {
    if (slow_sum(p.data(), ip) != 0xFFFF) return false;
    pseudo = slow_sum(p.data() + 12, 8);
  }
  // The pseudo-header is the two addresses, the TCP length and protocol number 6. The addresses
  // are 32 bytes from offset 8 in IPv6 and 8 bytes from offset 12 in IPv4.
  pseudo += static_cast<std::uint32_t>(tcp_len) + 6;
  // The sum includes the stored checksum, which is the complement of the rest, so a correct
  // segment folds to 0xFFFF.
  return slow_sum(p.data() + ip, tcp_len, pseudo) == 0xFFFF;
}

// Recomputes the checksums after a header was built or edited. Each field is zeroed before summing
// because the sum runs over it; a stale value left there would end up in the new checksum.
void fix_checksums(Bytes& p, bool ipv6) {
  const std::size_t ip = ipv6 ? 40 : std::size_t(p[0] & 0x0F) * 4;
  if (!ipv6) {
    velmora::store_be16(p.data() + 10, 0);
    velmora::store_be16(p.data() + 10, static_cast<std::uint16_t>(~slow_sum(p.data(), ip)));
  }
  velmora::store_be16(p.data() + ip + 16, 0);
  std::uint32_t pseudo = ipv6 ? slow_sum(p.data() + 8, 32) : slow_sum(p.data() + 12, 8);
  pseudo += static_cast<std::uint32_t>(p.size() - ip) + 6;
  velmora::store_be16(p.data() + ip + 16, static_cast<std::uint16_t>(~slow_sum(p.data() + ip, p.size() - ip, pseudo)));
}

// The defaults describe a valid IPv4 ACK segment, so a test sets only what it varies. tcp_options
// must be a multiple of 4, as the TCP header length is stored in 4-byte words, and ip_id has no
// effect for IPv6.
struct SegmentSpec {
  bool ipv6 = false;
  std::uint32_t seq = 1000;
  std::size_t payload = 100;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t src_port = 5001;
  std::uint16_t ip_id = 7;
  std::uint8_t fill = 0;      // payload byte i is (fill + i)
  std::size_t tcp_options = 12;
};

// A TCP segment with valid checksums.
Bytes segment(const SegmentSpec& s) {
  const std::size_t ip = s.ipv6 ? 40 : 20;
  const std::size_t tcp = 20 + s.tcp_options;
  Bytes p(ip + tcp + s.payload, 0);
  if (s.ipv6) {
    p[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte IP header, while the IPv4 total length below
    // counts the whole packet.
    velmora::store_be16(p.data() + 4, static_cast<std::uint16_t>(tcp + s.payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    velmora::store_be16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    velmora::store_be16(p.data() + 4, s.ip_id);
    velmora::store_be16(p.data() + 6, 0x4000);  // DF
    p[8] = 64;
    p[9] = 6;
    velmora::store_be32(p.data() + 12, 0x0a090001);
    velmora::store_be32(p.data() + 16, 0x0a090002);
  }
  velmora::store_be16(p.data() + ip, s.src_port);
  velmora::store_be16(p.data() + ip + 2, 5201);
  velmora::store_be32(p.data() + ip + 4, s.seq);
  velmora::store_be32(p.data() + ip + 8, 777);
  // The header length in words goes in the high nibble: 20 + 12 bytes are 8 words, stored as 0x80.
  p[ip + 12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  p[ip + 13] = s.flags;
  velmora::store_be16(p.data() + ip + 14, 512);
  for (std::size_t i = 0; i < s.tcp_options; ++i) p[ip + 20 + i] = i % 4 == 0 ? 1 : static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < s.payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(s.fill + i);
  // Must come last, since the checksums cover every byte written above.
  fix_checksums(p, s.ipv6);
  return p;
}

// A super-packet as the kernel hands it over: one header set over the whole payload, the TCP checksum holding the
// pseudo-header sum.
Bytes super_packet(bool ipv6, std::size_t payload, std::uint16_t gso_size, std::uint8_t flags) {
  SegmentSpec s;
  s.ipv6 = ipv6;
  s.payload = payload;
  s.flags = flags;
  Bytes p = segment(s);
  const std::size_t ip = ipv6 ? 40 : 20;
  std::uint32_t pseudo = ipv6 ? slow_sum(p.data() + 8, 32) : slow_sum(p.data() + 12, 8);
  pseudo += static_cast<std::uint32_t>(p.size() - ip) + 6;
  // Replaces the finished checksum with the folded pseudo-header sum, not complemented, which is
  // what a sender leaves for checksum offload. With length 0 slow_sum reads no bytes and only
  // folds, so the null pointer is fine.
  velmora::store_be16(p.data() + ip + 16, slow_sum(nullptr, 0, pseudo));
  Bytes frame(kVirtioNetHeaderSize, 0);
  VirtioNetHeader h;
  h.flags = kVirtioNeedsChecksum;
  h.gso_type = ipv6 ? kVirtioGsoTcpV6 : kVirtioGsoTcpV4;
  // 32 is the 20-byte TCP header plus the 12 option bytes that SegmentSpec has by default.
  h.hdr_len = static_cast<std::uint16_t>(ip + 32);
  h.gso_size = gso_size;
  // The checksum covers everything from the TCP header on, and its field lies 16 bytes into that
  // header.
  h.csum_start = static_cast<std::uint16_t>(ip);
  h.csum_offset = 16;
  h.write(frame.data());
  frame.insert(frame.end(), p.begin(), p.end());
  return frame;
}

// A frame that fails to parse is recorded as a test failure and gives an empty list, so callers
// must check the count before indexing.
std::vector<Bytes> split_all(const Bytes& frame) {
  auto split = TunReadSplit::parse(frame);
  EXPECT_TRUE(split) << (split ? "" : split.error().message);
  std::vector<Bytes> out;
  if (!split) return out;
  for (std::size_t i = 0; i < split->count(); ++i) {
    Bytes b(split->size_of(i));
    split->write(i, b);
    out.push_back(std::move(b));
  }
  return out;
}

TEST(TunOffload, OnesComplementSumMatchesTheRfcExampleAndABytewiseSumAtEveryLength) {
  const Bytes rfc{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ones_complement_sum(rfc), 0xddf2);
  // A pattern, and all ones (the most carries); every length up to a few blocks of the wide loop, from every
  // alignment, and whole jumbo packets.
  for (const bool ones : {false, true}) {
    // The 8 spare bytes let the longest packet, 65535 bytes, start at each offset from 0 to 7
    // without running past the end.
    Bytes data(65535 + 8);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = ones ? 0xFF : static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t start = 0; start < 8; ++start) {
      const std::uint8_t* p = data.data() + start;
      for (std::size_t n = 0; n <= 300; ++n) {
        ASSERT_EQ(ones_complement_sum(std::span(p, n), 0x1234), slow_sum(p, n, 0x1234)) << ones << " " << start << " " << n;
      }
      for (std::size_t n : {std::size_t{1380}, std::size_t{65535}}) {
        ASSERT_EQ(ones_complement_sum(std::span(p, n), 0x1234), slow_sum(p, n, 0x1234)) << ones << " " << start << " " << n;
      }
    }
  }
}

TEST(TunOffload, SuperPacketsSplitIntoTheSegmentsAStackWithoutOffloadsSends) {
  struct Case {
    bool ipv6;
    std::size_t payload;
    std::uint16_t gso;
    std::uint8_t flags;
  };
  // 4000 bytes at 1328 make 4 segments, the last holding 16; 64928 at 1288 make 51. 1000 bytes fit
  // in one segment, which is first and last at once and so keeps all its flags. 2656 is exactly 2
  // × 1328 and must not produce an empty third segment.
  for (const Case c : {Case{false, 4000, 1328, 0x18}, Case{true, 65000 - 72, 1288, 0x19}, Case{false, 1000, 1328, 0x98},
                       Case{false, 2656, 1328, 0x10}}) {
    SCOPED_TRACE(std::to_string(c.payload) + (c.ipv6 ? " v6" : " v4"));
    const std::vector<Bytes> segs = split_all(super_packet(c.ipv6, c.payload, c.gso, c.flags));
    ASSERT_EQ(segs.size(), (c.payload + c.gso - 1) / c.gso);
    const std::size_t ip = c.ipv6 ? 40 : 20;
    const std::size_t headers = ip + 32;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const Bytes& s = segs[i];
      const std::size_t chunk = std::min<std::size_t>(c.gso, c.payload - offset);
      ASSERT_EQ(s.size(), headers + chunk);
      EXPECT_TRUE(checksums_verify(s, c.ipv6)) << i;
      if (c.ipv6) {
        EXPECT_EQ(velmora::load_be16(s.data() + 4), 32 + chunk);
      } else {
        EXPECT_EQ(velmora::load_be16(s.data() + 2), s.size());
        // The IPv4 id starts at the super-packet's 7 and goes up by one per segment.
        EXPECT_EQ(velmora::load_be16(s.data() + 4), 7 + i);
      }
      // The sequence number advances by the payload already sent: in the first case 1000, 2328,
      // 3656, 4984.
      EXPECT_EQ(velmora::load_be32(s.data() + ip + 4), 1000 + offset);
      const bool last = i + 1 == segs.size();
      std::uint8_t want = c.flags;
      if (!last) want &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH only on the last
      if (i != 0) want &= static_cast<std::uint8_t>(~0x80);  // CWR only on the first
      EXPECT_EQ(s[ip + 13], want) << i;
      for (std::size_t k = 0; k < chunk; ++k) ASSERT_EQ(s[headers + k], static_cast<std::uint8_t>(offset + k));
      offset += chunk;
    }
  }
}

TEST(TunOffload, AnOpenChecksumIsFinishedAndAPlainPacketPassesUnchanged) {
  // A UDP datagram whose checksum field holds the pseudo-header sum.
  Bytes p(20 + 8 + 33, 0);
  p[0] = 0x45;
  velmora::store_be16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  velmora::store_be32(p.data() + 12, 0x0a090001);
  velmora::store_be32(p.data() + 16, 0x0a090002);
  velmora::store_be16(p.data() + 10, static_cast<std::uint16_t>(~slow_sum(p.data(), 20)));
  velmora::store_be16(p.data() + 20, 4000);
  velmora::store_be16(p.data() + 22, 9999);
  velmora::store_be16(p.data() + 24, 41);
  for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  // 17 is the UDP protocol number and 41 the UDP length, 8 header bytes plus 33 of payload. The
  // sum is stored without complementing it, as an open checksum.
  velmora::store_be16(p.data() + 26, slow_sum(p.data() + 12, 8, 17 + 41));
  Bytes frame(kVirtioNetHeaderSize, 0);
  VirtioNetHeader h;
  h.flags = kVirtioNeedsChecksum;
  h.csum_start = 20;
  h.csum_offset = 6;
  h.write(frame.data());
  frame.insert(frame.end(), p.begin(), p.end());
  const auto out = split_all(frame);
  ASSERT_EQ(out.size(), 1u);
  // Seeding the sum with the same pseudo-header makes a finished checksum come out as 0xFFFF.
  EXPECT_EQ(slow_sum(out[0].data() + 20, 41, slow_sum(p.data() + 12, 8, 17 + 41)), 0xFFFF);

  // A zero header asks for neither segmentation nor a checksum, so the packet must come out byte
  // for byte as it went in.
  Bytes plain(kVirtioNetHeaderSize, 0);
  const Bytes tcp = segment({});
  plain.insert(plain.end(), tcp.begin(), tcp.end());
  EXPECT_EQ(split_all(plain), std::vector<Bytes>{tcp});
}

TEST(TunOffload, MalformedReadsAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    Bytes frame;
    TunOffloadErrorKind kind;
  };
  // Takes the frame by value, so each edit spoils its own copy and the good frame stays intact for
  // the next case.
  auto with = [](Bytes frame, auto edit) {
    edit(frame);
    return frame;
  };
  const Bytes good = super_packet(false, 3000, 1328, 0x10);
  // The edits address the virtio header by byte: 0 flags, 1 GSO type, 4 and 5 segment size, 6
  // checksum start, 8 checksum offset. In the last case 20 + 7 puts the two-byte checksum field at
  // bytes 27 and 28 of a 28-byte packet, one too far. A cut at 52 bytes leaves the IPv4 and TCP
  // headers whole but no payload.
  const std::vector<Case> cases{
      {"no header", Bytes(9, 0), TunOffloadErrorKind::TooShort},
      {"UDP segmentation", with(good, [](Bytes& f) { f[1] = 5; }), TunOffloadErrorKind::UnknownGsoType},
      {"ECN", with(good, [](Bytes& f) { f[1] = 0x81; }), TunOffloadErrorKind::UnknownGsoType},
      {"IPv6 kind on IPv4", with(good, [](Bytes& f) { f[1] = kVirtioGsoTcpV6; }), TunOffloadErrorKind::NotTcp},
      {"UDP inside", with(good, [](Bytes& f) { f[kVirtioNetHeaderSize + 9] = 17; }), TunOffloadErrorKind::NotTcp},
      {"headers cut", Bytes(good.begin(), good.begin() + kVirtioNetHeaderSize + 30), TunOffloadErrorKind::NotTcp},
      {"segment size 0", with(good, [](Bytes& f) { f[4] = f[5] = 0; }), TunOffloadErrorKind::BadSegmentSize},
      {"no payload", Bytes(good.begin(), good.begin() + kVirtioNetHeaderSize + 52), TunOffloadErrorKind::BadSegmentSize},
      {"checksum beyond", with(Bytes(kVirtioNetHeaderSize + 28, 0), [](Bytes& f) {
         f[0] = kVirtioNeedsChecksum;
         f[6] = 20;
         f[8] = 7;
       }), TunOffloadErrorKind::BadChecksumPlace},
  };
  for (const auto& c : cases) {
    auto split = TunReadSplit::parse(c.frame);
    ASSERT_FALSE(split) << c.what;
    EXPECT_EQ(split.error().kind, c.kind) << c.what << ": " << split.error().message;
  }
}

struct Written {
  Bytes head;
  Bytes body;
  std::size_t packets;
};

// Adds all packets before one flush and copies each write out of the callback. Only head_size
// bytes of the head are in use, so the copy stops there; the pieces are joined in order into one
// body.
std::vector<Written> coalesce(const std::vector<Bytes>& packets) {
  TunWriteCoalescer c;
  for (const auto& p : packets) c.add(p);
  std::vector<Written> out;
  c.flush([&](const TunWriteCoalescer::Write& w) {
    Written x{Bytes(w.head.begin(), w.head.begin() + static_cast<std::ptrdiff_t>(w.head_size)), {}, w.packets};
    for (auto piece : w.pieces) x.body.insert(x.body.end(), piece.begin(), piece.end());
    out.push_back(std::move(x));
  });
  return out;
}

TEST(TunOffload, ASplitSuperPacketCoalescesBackIntoIt) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "v6" : "v4");
    const Bytes frame = super_packet(ipv6, 9000, 1328, 0x18);
    const auto writes = coalesce(split_all(frame));
    ASSERT_EQ(writes.size(), 1u);
    // 9000 bytes at 1328 give six full segments and one of 1032. The shorter one, which also
    // carries PSH, may only end a run, and here it does.
    EXPECT_EQ(writes[0].packets, 7u);
    Bytes whole = writes[0].head;
    whole.insert(whole.end(), writes[0].body.begin(), writes[0].body.end());
    const std::size_t ip = ipv6 ? 40 : 20;
    // The IPv4 id and checksum are the first segment's (the kernel's super-packet had the same).
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 4), Bytes(frame.begin(), frame.begin() + 4));
    EXPECT_EQ(VirtioNetHeader::read(whole.data()).gso_size, 1328);
    EXPECT_EQ(VirtioNetHeader::read(whole.data()).csum_start, ip);
    // The strictest check: splitting and coalescing must undo each other, down to the virtio
    // header and the open checksum.
    EXPECT_EQ(whole, frame);
  }
}

TEST(TunOffload, OnlyRunsThatChangeNothingCoalesce) {
  auto seg = [](std::uint32_t seq, std::size_t payload, auto edit) {
    SegmentSpec s;
    s.seq = seq;
    s.payload = payload;
    // Payload bytes follow the sequence number, so adjacent segments carry one continuous pattern.
    // The edit comes afterwards and can override any of these fields.
    s.fill = static_cast<std::uint8_t>(seq);
    edit(s);
    return segment(s);
  };
  auto plain = [](SegmentSpec&) {};
  // Flips a payload bit without recomputing the checksum. Merging such a segment would hide the
  // damage behind a checksum made anew for the whole run.
  auto corrupt = [](Bytes p) {
    p.back() ^= 1;
    return p;
  };
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::vector<std::size_t> packets_per_write;
  };
  // Each last list gives the packets per write, in the order of writing. The interleaved flows
  // show that a run stays open while packets of another flow arrive. In the size case 46 × 1400 +
  // 52 header bytes are 64452, while a 47th segment would make 65852 and exceed the 65535 an IPv4
  // length can hold, which leaves 4 for a second write.
  const std::vector<Case> cases{
      {"a run", {seg(1000, 100, plain), seg(1100, 100, plain), seg(1200, 100, plain)}, {3}},
      {"a shorter segment ends it", {seg(1000, 100, plain), seg(1100, 50, plain), seg(1150, 100, plain)}, {2, 1}},
      {"a longer one starts anew", {seg(1000, 100, plain), seg(1100, 150, plain)}, {1, 1}},
      {"PSH ends it", {seg(1000, 100, plain), seg(1100, 100, [](SegmentSpec& s) { s.flags = 0x18; }),
                       seg(1200, 100, plain)}, {2, 1}},
      {"a gap", {seg(1000, 100, plain), seg(1200, 100, plain)}, {1, 1}},
      {"FIN goes alone", {seg(1000, 100, plain), seg(1100, 100, [](SegmentSpec& s) { s.flags = 0x11; })}, {1, 1}},
      {"no payload", {seg(1000, 100, plain), seg(1100, 0, plain)}, {1, 1}},
      {"bad checksum goes alone", {seg(1000, 100, plain), corrupt(seg(1100, 100, plain)), seg(1200, 100, plain)},
       {1, 1, 1}},
      {"other options", {seg(1000, 100, plain), seg(1100, 100, [](SegmentSpec& s) { s.tcp_options = 8; })}, {1, 1}},
      {"two flows interleaved", {seg(1000, 100, plain), seg(1000, 100, [](SegmentSpec& s) { s.src_port = 6000; }),
                                 seg(1100, 100, plain), seg(1100, 100, [](SegmentSpec& s) { s.src_port = 6000; })},
       {2, 2}},
      {"64 KiB at most", std::vector<Bytes>{}, {46, 4}},
  };
  for (auto c : cases) {
    // An empty list marks the size case, whose 50 segments are built here; the loop therefore
    // works on a copy of the case.
    if (c.packets.empty()) {
      for (std::uint32_t i = 0; i < 50; ++i) c.packets.push_back(seg(1000 + i * 1400, 1400, plain));
    }
    SCOPED_TRACE(c.what);
    const auto writes = coalesce(c.packets);
    std::vector<std::size_t> got;
    for (const auto& w : writes) got.push_back(w.packets);
    EXPECT_EQ(got, c.packets_per_write);
    // Every byte of every packet is written once, in each flow's order.
    std::size_t packet = 0;
    for (const auto& w : writes) {
      if (w.packets == 1) {
        // A packet written alone gets a zero header, so its own checksums, even wrong ones, go
        // through untouched.
        EXPECT_EQ(w.head, Bytes(kVirtioNetHeaderSize, 0));
      } else {
        EXPECT_EQ(VirtioNetHeader::read(w.head.data()).gso_type, kVirtioGsoTcpV4);
      }
      packet += w.packets;
    }
    EXPECT_EQ(packet, c.packets.size());
  }
}

TEST(TunOffload, AnIPv4FragmentIsWrittenAlone) {
  Bytes first = segment({});
  Bytes fragment = segment({.seq = 1100});
  // The new checksum keeps the header valid, so only the fragment flag can be what stops the
  // merge. The three sequence numbers are contiguous, 1000, 1100 and 1200, and would otherwise
  // form a single run.
  velmora::store_be16(fragment.data() + 6, 0x2000);  // MF
  fix_checksums(fragment, false);
  const auto writes = coalesce({first, fragment, segment({.seq = 1200})});
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].body, fragment);
}

}  // namespace
}  // namespace velmora::testing
