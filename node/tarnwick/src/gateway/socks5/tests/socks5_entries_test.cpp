/*
 * Packets built by scapy in a Python process, plus altered copies of them, go through packet_key,
 * and the keys are compared as entry_debug text. The table test then drives one EntryTable through
 * insert, replace, remove and clear, checking the count, the peer match and the release of what a
 * row holds. The first test needs a Python with scapy that velmora's run_python can start.
 */
#include "tarnwick/gateway/socks5_entries.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velmora/testing/oracle.hpp"

namespace tarnwick::gateway::socks5 {
namespace {

velmora::net::SocketAddr at(const std::string& text) { return velmora::net::parse_socket_addr(text).value(); }

// Packets written by scapy, one hex line per expression.
std::vector<std::vector<std::uint8_t>> scapy_packets(const std::vector<std::string>& expressions) {
  std::string code = "import sys\nfrom scapy.all import IP, TCP, UDP, ICMP, raw, fragment\n";
  // One script prints all packets, so the output lines keep the order of the expressions, and the
  // cases below can pick packets by index.
  for (const auto& e : expressions) code += "print(bytes(raw(" + e + ")).hex())\n";
  const auto r = velmora::testing::run_python(code);
  // EXPECT rather than ASSERT, since ASSERT returns void and this function returns a value; after
  // a failed run the caller's size check stops the test.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<std::uint8_t>> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::uint8_t> bytes;
    // Stops before an unpaired last character, so a carriage return at the line's end is not
    // parsed as hex.
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

TEST(Socks5PacketKey, AnswersAreKeyedFromTheStacksSide) {
  const std::vector<std::string> expressions = {
      "IP(src='10.0.0.5',dst='10.0.0.2')/TCP(sport=80,dport=40000,flags='SA')",
      "IP(src='10.0.0.5',dst='10.0.0.2')/UDP(sport=53,dport=40001)/b'abc'",
      "fragment(IP(src='10.0.0.5',dst='10.0.0.2')/UDP(sport=53,dport=40001)/(b'x'*3000),fragsize=1480)[0]",
      "fragment(IP(src='10.0.0.5',dst='10.0.0.2')/UDP(sport=53,dport=40001)/(b'x'*3000),fragsize=1480)[1]",
      "IP(src='10.0.0.5',dst='10.0.0.2')/ICMP()",
      "IP(src='10.0.0.5',dst='10.0.0.2',ihl=6,options=b'\\x01\\x01\\x01\\x01')/TCP(sport=80,dport=40000)",
  };
  auto packets = scapy_packets(expressions);
  // Must stop the test on a mismatch, because the lines below index into `packets`.
  ASSERT_EQ(packets.size(), expressions.size());

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> key;
    bool fragment = false;
  };
  // Works on a copy and leaves the header's total length as it was, so the buffer's own size is
  // what limits the payload.
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
  };
  auto low_ihl = packets[0];
  // The payload is counted from the field as sent: 40 - 12 = 28 bytes from offset 20 would end at
  // 48, and the buffer cuts that to 40, which leaves the whole 20-byte TCP header.
  low_ihl[0] = 0x43;  // header length 12 bytes: read as 20
  auto v6 = packets[0];
  // Only the version nibble changes, from 4 to 6; the length nibble stays 5, so the version check
  // alone refuses it.
  v6[0] = 0x65;
  auto short_total = packets[0];
  short_total[2] = 0;
  short_total[3] = 30;  // total length leaves 10 TCP bytes
  const Case cases[] = {
      {packets[0], "Socks5Entry { src: 10.0.0.2:40000, dst: 10.0.0.5:80, entry_type: 2 }"},
      {packets[1], "Socks5Entry { src: 10.0.0.2:40001, dst: 10.0.0.5:53, entry_type: 1 }"},
      {packets[2], "Socks5Entry { src: 10.0.0.2:0, dst: 10.0.0.5:0, entry_type: 1 }", true},  // first piece
      {packets[3], "Socks5Entry { src: 10.0.0.2:0, dst: 10.0.0.5:0, entry_type: 1 }", true},
      {packets[4], std::nullopt},
      {packets[5], "Socks5Entry { src: 10.0.0.2:40000, dst: 10.0.0.5:80, entry_type: 2 }"},  // options skipped
      {low_ihl, "Socks5Entry { src: 10.0.0.2:40000, dst: 10.0.0.5:80, entry_type: 2 }"},
      {v6, std::nullopt},
      {short_total, std::nullopt},
      {cut(packets[0], 39), std::nullopt},  // TCP part of 19 bytes
      {cut(packets[1], 27), std::nullopt},  // UDP part of 7 bytes
      {cut(packets[0], 20), std::nullopt},
      {cut(packets[0], 19), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto key = packet_key(c.bytes);
    // Fatal on a mismatch, so that `*c.key` below is read only when it holds a value.
    ASSERT_EQ(key.has_value(), c.key.has_value());
    if (!key) continue;
    EXPECT_EQ(entry_debug(key->entry), *c.key);
    EXPECT_EQ(key->udp_fragment, c.fragment);
  }
}

TEST(Socks5EntryTable, CountFollowsRowsAndOnlyTheNamedPeersMatch) {
  EntryTable table;
  const Socks5Entry tcp{at("10.0.0.2:40000"), at("10.0.0.5:80"), EntryType::Tcp};
  const Socks5Entry udp{at("10.0.0.2:40000"), at("10.0.0.5:80"), EntryType::Udp};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  table.insert(tcp, EntryValue{{7}, held});
  // The row is now the sole owner, so `watch` expires exactly when the table lets go.
  held.reset();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.accepts(tcp, 7));
  EXPECT_FALSE(table.accepts(tcp, 9));  // another peer cannot feed the flow
  EXPECT_FALSE(table.accepts(udp, 7));  // the same ports over UDP are another flow
  // Port 1 differs from the row's 80, which shows that the address alone is compared; the next
  // line shows that the stack's own end does not count.
  EXPECT_TRUE(table.any_dst_ip_is(at("10.0.0.5:1").ip));
  EXPECT_FALSE(table.any_dst_ip_is(at("10.0.0.2:1").ip));

  table.insert(tcp, EntryValue{{9}, nullptr});  // a replaced row releases what it held, the count stays
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.accepts(tcp, 9));

  EXPECT_TRUE(table.remove(tcp));
  EXPECT_FALSE(table.remove(tcp));  // a second release does not take the count below the rows
  EXPECT_EQ(table.size(), 0u);

  // The two keys differ only in protocol, so clear has two rows to take.
  table.insert(tcp, EntryValue{{7}, nullptr});
  table.insert(udp, EntryValue{{7}, nullptr});
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.remove(udp));  // a row a clear took is not counted again
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace tarnwick::gateway::socks5
