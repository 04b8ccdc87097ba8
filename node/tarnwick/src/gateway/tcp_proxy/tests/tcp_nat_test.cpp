// The TCP proxy's destination NAT: which packets each side takes, what it records, and that the rewritten packets
// carry the addresses meant and checksums that scapy (Debian's python3-scapy) finds right; the bound of half-open
// entries and their expiry at the edge of their lifetime.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/gateway/tcp_nat.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::gateway {
namespace {

using velmora::net::Ipv4Addr;
using Clock = std::chrono::steady_clock;

Ipv4Addr ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Addr{{a, b, c, d}}; }

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;

struct Packet {
  std::array<std::uint8_t, kPeerHeaderSize> header{};
  std::vector<std::uint8_t> ip;
};

// An IPv4 TCP packet; `options_words` 32-bit words of IPv4 options; checksums left zero (the proxy recomputes).
Packet tcp_packet(Ipv4Addr src, std::uint16_t sport, Ipv4Addr dst, std::uint16_t dport, std::uint8_t tcp_flags,
                  std::size_t payload = 0, std::uint8_t type = 1, std::uint8_t marks = 0, int options_words = 0) {
  Packet p;
  p.header[8] = type;
  p.header[9] = marks;
  const std::size_t ihl = 20 + 4 * static_cast<std::size_t>(options_words);
  const std::size_t total = ihl + 20 + payload;
  p.ip.assign(total, 0);
  p.ip[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  p.ip[2] = static_cast<std::uint8_t>(total >> 8);
  p.ip[3] = static_cast<std::uint8_t>(total);
  p.ip[8] = 64;
  p.ip[9] = 6;
  for (int i = 0; i < 4; ++i) p.ip[12 + i] = src.octets[i];
  for (int i = 0; i < 4; ++i) p.ip[16 + i] = dst.octets[i];
  for (int w = 0; w < options_words; ++w) p.ip[20 + 4 * w] = 1;  // NOP options
  std::uint8_t* tcp = p.ip.data() + ihl;
  tcp[0] = static_cast<std::uint8_t>(sport >> 8);
  tcp[1] = static_cast<std::uint8_t>(sport);
  tcp[2] = static_cast<std::uint8_t>(dport >> 8);
  tcp[3] = static_cast<std::uint8_t>(dport);
  tcp[4] = 0x12;  // a sequence number, so the segment is not all zero
  tcp[12] = 0x50;
  tcp[13] = tcp_flags;
  tcp[14] = 0xFF;
  for (std::size_t i = 0; i < payload; ++i) tcp[20 + i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return p;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// scapy's reading of each packet: "ok ok src:sport dst:dport" when both checksums are right.
std::vector<std::string> scapy_fields(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::string input;
  for (const auto& p : packets) input += hex(p) + "\n";
  const auto result = velmora::testing::run_oracle("tcp_packet_fields.py", {}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), packets.size()) << result.out << result.err;
  return lines;
}

const Ipv4Addr kPeer = ip4(10, 144, 0, 2);
const Ipv4Addr kProxied = ip4(10, 1, 2, 3);       // in a plain proxied network
const Ipv4Addr kMapped = ip4(172, 16, 2, 3);      // in a mapped network whose real one is 10.2.0.0/16
const Ipv4Addr kMappedReal = ip4(10, 2, 2, 3);
const Ipv4Addr kElsewhere = ip4(8, 8, 4, 4);
const Ipv4Addr kVirtual = ip4(10, 144, 0, 1);     // the node's own virtual address

std::optional<Ipv4Addr> lookup(Ipv4Addr dst) {
  if (dst == kProxied) return kProxied;
  if (dst == kMapped) return kMappedReal;
  return std::nullopt;
}

struct PeerCase {
  const char* name;
  TcpNatSettings settings;
  bool cidr_empty;
  Packet packet;
  bool known_conn;                 // the source is put in conn_entries first
  bool rewritten;
  std::uint8_t type_after;
  const char* scapy;               // expected reading of the rewritten packet (nullptr: unchanged bytes)
  std::optional<Ipv4Endpoint> real_dst;  // for a recorded SYN
};

TcpNatSettings stack_mode() { return TcpNatSettings{}; }
TcpNatSettings with_no_tun() {
  TcpNatSettings s;
  s.no_tun = true;
  s.virtual_ipv4 = kVirtual;
  return s;
}
TcpNatSettings kernel_mode(std::optional<Ipv4Addr> own) {
  TcpNatSettings s;
  s.stack_mode = false;
  s.local_port = 40123;
  s.virtual_ipv4 = own;
  s.virtual_prefix = 24;
  return s;
}

TEST(TcpNatTest, PeerSideTakesExactlyTheProxiedPackets) {
  const std::vector<PeerCase> cases = {
      {"syn to a plain network", stack_mode(), false, tcp_packet(kPeer, 50000, kProxied, 80, kSyn), false, true, 1,
       "ok ok 10.144.0.2:50000 192.88.99.254:8899", Ipv4Endpoint{kProxied, 80}},
      {"syn to a mapped network", stack_mode(), false, tcp_packet(kPeer, 50001, kMapped, 443, kSyn), false, true, 1,
       "ok ok 10.144.0.2:50001 192.88.99.254:8899", Ipv4Endpoint{kMappedReal, 443}},
      {"syn with ip options and an odd payload", stack_mode(), false,
       tcp_packet(kPeer, 50002, kProxied, 80, kSyn, 7, 1, 0, 2), false, true, 1,
       "ok ok 10.144.0.2:50002 192.88.99.254:8899", Ipv4Endpoint{kProxied, 80}},
      {"syn-ack from an unknown source", stack_mode(), false, tcp_packet(kPeer, 50003, kProxied, 80, kSyn | kAck),
       false, false, 1, nullptr, std::nullopt},
      {"data of an accepted connection", stack_mode(), false,
       tcp_packet(kPeer, 50004, kProxied, 80, kAck | kPsh, 1001), true, true, 1,
       "ok ok 10.144.0.2:50004 192.88.99.254:8899", std::nullopt},
      {"no-proxy mark", stack_mode(), false, tcp_packet(kPeer, 50005, kProxied, 80, kSyn, 0, 1, kNoProxyMark),
       false, false, 1, nullptr, std::nullopt},
      {"exit-node mark, any destination", stack_mode(), false,
       tcp_packet(kPeer, 50006, kElsewhere, 53, kSyn, 0, 1, kExitNodeMark), false, true, 1,
       "ok ok 10.144.0.2:50006 192.88.99.254:8899", Ipv4Endpoint{kElsewhere, 53}},
      {"not proxied", stack_mode(), false, tcp_packet(kPeer, 50007, kElsewhere, 53, kSyn), false, false, 1, nullptr,
       std::nullopt},
      {"no tun, own address", with_no_tun(), true, tcp_packet(kPeer, 50008, kVirtual, 22, kSyn), false, true, 1,
       "ok ok 10.144.0.2:50008 192.88.99.254:8899", Ipv4Endpoint{kVirtual, 22}},
      {"nothing configured", stack_mode(), true, tcp_packet(kPeer, 50009, kProxied, 80, kSyn, 0, 1, kExitNodeMark),
       false, false, 1, nullptr, std::nullopt},
      {"type 18 leaves as data", stack_mode(), false, tcp_packet(kPeer, 50010, kProxied, 80, kSyn, 0, 18), false,
       true, 1, "ok ok 10.144.0.2:50010 192.88.99.254:8899", Ipv4Endpoint{kProxied, 80}},
      {"type 19 passed on leaves as data", stack_mode(), false,
       tcp_packet(kPeer, 50011, kProxied, 80, kAck, 0, 19), false, false, 1, nullptr, std::nullopt},
      {"other packet type", stack_mode(), false, tcp_packet(kPeer, 50012, kProxied, 80, kSyn, 0, 2), false, false, 2,
       nullptr, std::nullopt},
      {"kernel mode without a virtual address", kernel_mode(std::nullopt), false,
       tcp_packet(kPeer, 50013, kProxied, 80, kSyn), false, false, 1, nullptr, std::nullopt},
      {"kernel mode, own traffic gets the network address", kernel_mode(kVirtual), false,
       tcp_packet(kVirtual, 50014, kProxied, 80, kSyn), false, true, 1, "ok ok 10.144.0.0:50014 10.144.0.1:40123",
       Ipv4Endpoint{kProxied, 80}},
  };
  std::vector<std::vector<std::uint8_t>> rewritten;
  std::vector<const PeerCase*> rewritten_cases;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpNatTables tables;
    Packet p = c.packet;
    const std::uint16_t sport = static_cast<std::uint16_t>((p.ip[(p.ip[0] & 15) * 4] << 8) |
                                                          p.ip[(p.ip[0] & 15) * 4 + 1]);
    const Ipv4Endpoint src{ip4(p.ip[12], p.ip[13], p.ip[14], p.ip[15]), sport};
    if (c.known_conn) tables.insert_conn(NatDstEntry::make(src, {kProxied, 80}, {kProxied, 80}, Clock::now()));
    const auto result = rewrite_from_peer(p.header, p.ip, c.settings, c.cidr_empty, lookup, tables, Clock::now());
    EXPECT_EQ(result.verdict == PeerSideResult::Verdict::Rewritten, c.rewritten);
    EXPECT_EQ(p.header[8], c.type_after);
    EXPECT_EQ(result.old_entry, nullptr);
    if (!c.rewritten) {
      EXPECT_EQ(p.ip, c.packet.ip) << "a passed packet keeps its bytes";
      EXPECT_EQ(tables.syn_count(), 0u);
      continue;
    }
    if (c.real_dst) {
      ASSERT_NE(result.new_syn, nullptr);
      const auto entry = tables.find_syn(src);
      ASSERT_EQ(entry, result.new_syn);
      EXPECT_EQ(entry->src, src);
      EXPECT_EQ(entry->real_dst, *c.real_dst);
      EXPECT_EQ(entry->mapped_dst.port, c.real_dst->port);
      EXPECT_EQ(entry->state.load(), NatEntryState::SynReceived);
      EXPECT_EQ(velmora::uuid_text(entry->id)[14], '4') << "a version-4 identity";
    } else {
      EXPECT_EQ(result.new_syn, nullptr);
    }
    rewritten.push_back(p.ip);
    rewritten_cases.push_back(&c);
  }
  const auto fields = scapy_fields(rewritten);
  for (std::size_t i = 0; i < fields.size() && i < rewritten_cases.size(); ++i) {
    EXPECT_EQ(fields[i], rewritten_cases[i]->scapy) << rewritten_cases[i]->name;
  }
}

TEST(TcpNatTest, ShortOrMalformedPacketsPassUnchanged) {
  struct Short {
    const char* name;
    std::size_t cut;  // bytes cut off the end of a 40-byte SYN
    bool lie_total;   // total length says 39
    int ihl;          // header length field (words)
  };
  const std::vector<Short> cases = {
      {"tcp part of 19 bytes", 1, false, 5}, {"only the ip header", 20, false, 5},
      {"total length short of the tcp header", 0, true, 5}, {"ihl below 5", 0, false, 4},
      {"ihl past the buffer", 0, false, 15}, {"empty", 40, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = tcp_packet(kPeer, 50100, kProxied, 80, kSyn);
    p.ip[0] = static_cast<std::uint8_t>(0x40 | c.ihl);
    if (c.lie_total) p.ip[3] = 39;
    p.ip.resize(p.ip.size() - c.cut);
    if (c.cut < 20 && !c.lie_total) p.ip[3] = static_cast<std::uint8_t>(p.ip.size());
    const auto before = p.ip;
    TcpNatTables tables;
    const auto result =
        rewrite_from_peer(p.header, p.ip, stack_mode(), false, lookup, tables, Clock::now());
    EXPECT_EQ(result.verdict, PeerSideResult::Verdict::Pass);
    EXPECT_EQ(p.ip, before);
    EXPECT_EQ(tables.syn_count(), 0u);
    EXPECT_FALSE(rewrite_from_nic(p.header, p.ip, stack_mode(), tables, 7));
    EXPECT_EQ(p.ip, before);
  }
}

TEST(TcpNatTest, RetransmittedSynReplacesItsEntry) {
  TcpNatTables tables;
  Packet first = tcp_packet(kPeer, 50200, kProxied, 80, kSyn);
  const auto one = rewrite_from_peer(first.header, first.ip, stack_mode(), false, lookup, tables, Clock::now());
  Packet again = tcp_packet(kPeer, 50200, kProxied, 80, kSyn);
  const auto two = rewrite_from_peer(again.header, again.ip, stack_mode(), false, lookup, tables, Clock::now());
  ASSERT_NE(one.new_syn, nullptr);
  ASSERT_NE(two.new_syn, nullptr);
  EXPECT_EQ(two.old_entry, one.new_syn);
  EXPECT_NE(two.new_syn->id, one.new_syn->id);
  EXPECT_EQ(tables.syn_count(), 1u);
  EXPECT_EQ(tables.find_syn({kPeer, 50200}), two.new_syn);
}

// A flow is its opening peer's: another peer sending from the same source address and port (its own addresses
// or a forged one) neither reaches the flow nor replaces it.
TEST(TcpNatTest, AnotherPeersPacketsForAFlowPass) {
  TcpNatTables tables;
  auto from = [](std::uint32_t peer, std::uint8_t flags) {
    Packet p = tcp_packet(kPeer, 50300, kProxied, 80, flags, 10);
    for (int i = 0; i < 4; ++i) p.header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(peer >> (8 * i));
    return p;
  };
  using Verdict = PeerSideResult::Verdict;
  struct Step {
    std::uint32_t peer;
    std::uint8_t flags;
    Verdict verdict;
  };
  const Step steps[] = {{7, kSyn, Verdict::Rewritten}, {9, kAck, Verdict::Pass}, {9, kSyn, Verdict::Pass},
                        {7, kAck, Verdict::Rewritten}, {7, kSyn, Verdict::Rewritten}};
  for (const auto& step : steps) {
    Packet p = from(step.peer, step.flags);
    const Packet before = p;
    const auto result = rewrite_from_peer(p.header, p.ip, stack_mode(), false, lookup, tables, Clock::now());
    EXPECT_EQ(result.verdict, step.verdict) << step.peer;
    if (step.verdict == Verdict::Pass) {
      EXPECT_EQ(p.ip, before.ip) << step.peer;
    }
    ASSERT_NE(tables.find_syn({kPeer, 50300}), nullptr);
    EXPECT_EQ(tables.find_syn({kPeer, 50300})->from_peer_id, 7u);
  }
}

// At the bound a new source's SYN pushes out the oldest half-open entry: a flood of SYNs keeps no new source out.
// Retransmissions renew their entry's age and push out nothing.
TEST(TcpNatTest, HalfOpenEntriesAreBoundedOldestFirst) {
  TcpNatTables tables(3);
  struct Step {
    std::uint16_t port;
    std::optional<std::uint16_t> evicted;  // the source port of the entry pushed out
  };
  const std::vector<Step> steps = {{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}, {4, 1},
                                   {2, std::nullopt},  // a retransmission: now the newest
                                   {5, 3},            {6, 4},           {7, 2}};
  std::vector<NatDstEntryPtr> pushed_out;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.port);
    Packet p = tcp_packet(kPeer, step.port, kProxied, 80, kSyn);
    const auto result = rewrite_from_peer(p.header, p.ip, stack_mode(), false, lookup, tables, Clock::now());
    EXPECT_EQ(result.verdict, PeerSideResult::Verdict::Rewritten);
    EXPECT_LE(tables.syn_count(), 3u);
    if (step.evicted) {
      EXPECT_EQ(tables.find_syn({kPeer, *step.evicted}), nullptr);
    }
    ASSERT_NE(tables.find_syn({kPeer, step.port}), nullptr);
  }
  EXPECT_EQ(tables.syn_count(), 3u);
  EXPECT_EQ(tables.syn_evicted(), 4u);
  // An accepted entry leaves the order; the next new source pushes out the oldest still half-open.
  ASSERT_TRUE(tables.take_syn(*tables.find_syn({kPeer, 5})));
  auto direct = tables.insert_syn(NatDstEntry::make({kPeer, 8}, {kProxied, 80}, {kProxied, 80}, Clock::now()));
  EXPECT_EQ(direct.evicted, nullptr);
  direct = tables.insert_syn(NatDstEntry::make({kPeer, 9}, {kProxied, 80}, {kProxied, 80}, Clock::now()));
  ASSERT_NE(direct.evicted, nullptr);
  EXPECT_EQ(direct.evicted->src.port, 6);
  EXPECT_EQ(direct.evicted->state.load(), NatEntryState::Closed);
}

// A peer's new connection from the port of one that closed here: its lingering entry would give the new
// connection's replies the old destination.
TEST(TcpNatTest, ANewSynRetiresItsSourcesClosedConnection) {
  TcpNatTables tables;
  const auto syn_then_reply = [&](std::uint16_t dport) {
    Packet syn = tcp_packet(kPeer, 50400, kProxied, dport, kSyn);
    EXPECT_EQ(rewrite_from_peer(syn.header, syn.ip, stack_mode(), false, lookup, tables, Clock::now()).verdict,
              PeerSideResult::Verdict::Rewritten);
    Packet reply = tcp_packet(kStackLocalAddress, 8899, kPeer, 50400, kSyn | kAck);
    EXPECT_TRUE(rewrite_from_nic(reply.header, reply.ip, stack_mode(), tables, 1));
    return (std::uint16_t{reply.ip[20]} << 8) | reply.ip[21];
  };
  EXPECT_EQ(syn_then_reply(80), 80);
  auto first = tables.find_syn({kPeer, 50400});
  ASSERT_TRUE(tables.take_syn(*first));
  tables.insert_conn(first);
  struct Case {
    NatEntryState state;
    bool retired;
  };
  // A live connection keeps its entry (a SYN inside it is the stack's business); a closed one gives way.
  for (const auto& c : {Case{NatEntryState::Connected, false}, Case{NatEntryState::Closed, true}}) {
    first->state.store(c.state);
    const std::uint16_t source = syn_then_reply(443);
    EXPECT_EQ(source, c.retired ? 443 : 80);
    EXPECT_EQ(tables.conn_count(), c.retired ? 0u : 1u);
  }
}

TEST(TcpNatTest, NicSideRestoresTheAddressedDestination) {
  struct NicCase {
    const char* name;
    TcpNatSettings settings;
    Packet reply;
    bool entry_in_conn;
    bool rewritten;
    std::uint32_t to_peer_after;
    const char* scapy;
  };
  const Ipv4Endpoint peer_src{kPeer, 50300};
  const Ipv4Endpoint own_src{kVirtual, 50301};
  const std::vector<NicCase> cases = {
      {"syn-ack before the accept", stack_mode(), tcp_packet(kStackLocalAddress, 8899, kPeer, 50300, kSyn | kAck),
       false, true, 0, "ok ok 172.16.2.3:443 10.144.0.2:50300"},
      {"data of an accepted connection, odd length", stack_mode(),
       tcp_packet(kStackLocalAddress, 8899, kPeer, 50300, kAck, 1473), true, true, 0,
       "ok ok 172.16.2.3:443 10.144.0.2:50300"},
      {"unknown destination", stack_mode(), tcp_packet(kStackLocalAddress, 8899, kPeer, 50999, kAck), false, false,
       0, nullptr},
      {"other source port", stack_mode(), tcp_packet(kStackLocalAddress, 8898, kPeer, 50300, kAck), false, false, 0,
       nullptr},
      {"other source address", stack_mode(), tcp_packet(kProxied, 8899, kPeer, 50300, kAck), false, false, 0,
       nullptr},
      // The node's other stacks (SOCKS5, forwards) send from its own address, on any port, to a listed endpoint.
      {"the node's own address, whatever the settings", with_no_tun(),
       tcp_packet(kVirtual, 8899, kPeer, 50300, kAck), true, false, 0, nullptr},
      {"kernel mode, own traffic loops back", kernel_mode(kVirtual),
       tcp_packet(kVirtual, 40123, ip4(10, 144, 0, 0), 50301, kSyn | kAck), false, true, 77,
       "ok ok 172.16.2.3:443 10.144.0.1:50301"},
      {"kernel mode without a virtual address", kernel_mode(std::nullopt),
       tcp_packet(kVirtual, 40123, kPeer, 50300, kAck), false, false, 0, nullptr},
  };
  std::vector<std::vector<std::uint8_t>> rewritten;
  std::vector<const NicCase*> rewritten_cases;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpNatTables tables;
    for (const auto& src : {peer_src, own_src}) {
      auto entry = NatDstEntry::make(src, {kMappedReal, 443}, {kMapped, 443}, Clock::now());
      if (c.entry_in_conn) tables.insert_conn(entry); else tables.insert_syn(entry);
    }
    Packet p = c.reply;
    const bool done = rewrite_from_nic(p.header, p.ip, c.settings, tables, 77);
    EXPECT_EQ(done, c.rewritten);
    const std::uint32_t to_peer = static_cast<std::uint32_t>(p.header[4] | (p.header[5] << 8) |
                                                             (p.header[6] << 16) | (p.header[7] << 24));
    EXPECT_EQ(to_peer, c.to_peer_after);
    if (!c.rewritten) {
      EXPECT_EQ(p.ip, c.reply.ip);
      EXPECT_EQ(p.header, c.reply.header);
      continue;
    }
    EXPECT_EQ(p.header[9] & kNoProxyMark, kNoProxyMark);
    rewritten.push_back(p.ip);
    rewritten_cases.push_back(&c);
  }
  const auto fields = scapy_fields(rewritten);
  for (std::size_t i = 0; i < fields.size() && i < rewritten_cases.size(); ++i) {
    EXPECT_EQ(fields[i], rewritten_cases[i]->scapy) << rewritten_cases[i]->name;
  }
}

TEST(TcpNatTest, HalfOpenEntriesExpireAfterTheirLifetime) {
  const Clock::time_point now = Clock::now();
  TcpNatTables tables;
  struct Aged {
    std::uint16_t port;
    Clock::duration age;
    bool expires;
  };
  const std::vector<Aged> cases = {
      {1, std::chrono::seconds(30), false},
      {2, std::chrono::seconds(30) + std::chrono::nanoseconds(1), true},
      {3, std::chrono::seconds(-5), false},  // a start in the future
      {4, std::chrono::seconds(0), false},
      {5, std::chrono::hours(1), true},
  };
  std::vector<NatDstEntryPtr> entries;
  for (const auto& c : cases) {
    entries.push_back(NatDstEntry::make({kPeer, c.port}, {kProxied, 80}, {kProxied, 80}, now - c.age));
    tables.insert_syn(entries.back());
  }
  const auto accepted = NatDstEntry::make({kPeer, 9}, {kProxied, 80}, {kProxied, 80}, now - std::chrono::hours(2));
  tables.insert_conn(accepted);
  std::vector<std::string> logged;
  const std::size_t gone = tables.sweep_syn(now, [&](const NatDstEntry& e) { logged.push_back(debug_string(e)); });
  EXPECT_EQ(gone, 2u);
  EXPECT_EQ(logged.size(), 2u);
  for (const auto& line : logged) EXPECT_NE(line.find("state: Closed"), std::string::npos) << line;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].port);
    EXPECT_EQ(tables.find_syn({kPeer, cases[i].port}) == nullptr, cases[i].expires);
    EXPECT_EQ(entries[i]->state.load() == NatEntryState::Closed, cases[i].expires);
  }
  EXPECT_EQ(tables.conn_count(), 1u) << "accepted connections do not expire here";
  EXPECT_EQ(accepted->state.load(), NatEntryState::SynReceived);
}

// The sums scapy makes itself, over every tail length of the wide summing, with options, with words that carry
// (0xFF bytes), and a full-sized segment.
TEST(TcpNatTest, RecomputedChecksumsAreWhatScapyComputes) {
  struct Shape {
    std::size_t payload;
    int options_words;
    bool all_ones;
  };
  std::vector<Shape> shapes;
  for (std::size_t payload = 0; payload <= 17; ++payload) shapes.push_back({payload, 0, false});
  shapes.push_back({3, 1, false});
  shapes.push_back({9, 2, true});
  shapes.push_back({1240, 0, true});
  shapes.push_back({1241, 3, false});
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& shape : shapes) {
    Packet p = tcp_packet(ip4(255, 255, 254, 253), 65535, ip4(10, 1, 2, 3), 443, 0x18, shape.payload, 1, 0,
                          shape.options_words);
    if (shape.all_ones) std::fill(p.ip.end() - static_cast<std::ptrdiff_t>(shape.payload), p.ip.end(), 0xFF);
    recompute_ipv4_tcp_checksums(p.ip);
    packets.push_back(p.ip);
  }
  const auto lines = scapy_fields(packets);
  for (std::size_t i = 0; i < lines.size() && i < shapes.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "payload " << shapes[i].payload << ", options " << shapes[i].options_words);
    EXPECT_EQ(lines[i], "ok ok 255.255.254.253:65535 10.1.2.3:443");
  }
}

}  // namespace
}  // namespace tarnwick::gateway
