// Compiled rules: the entry readers (ports, networks with host bits), protocol, address-family, port and group
// matching, and unreadable entries that never widen an Allow rule.

#include <gtest/gtest.h>

#include <thread>

#include "tarnwick/acl/acl_rule.hpp"

namespace {

using namespace tarnwick::acl;
using boost::asio::ip::make_address;

PacketInfo packet(std::int32_t protocol, const char* src, const char* dst, std::optional<std::uint16_t> sport,
                  std::optional<std::uint16_t> dport) {
  PacketInfo p;
  p.protocol = protocol;
  p.src_addr = make_address(src);
  p.dst_addr = make_address(dst);
  p.src_port = sport;
  p.dst_port = dport;
  p.packet_size = 100;
  return p;
}

TEST(AclRule, PortRangeTexts) {
  struct Case {
    const char* text;
    std::optional<std::pair<int, int>> range;
  } cases[] = {
      {"80", std::pair{80, 80}},       {" 80 ", std::pair{80, 80}}, {"1000-2000", std::pair{1000, 2000}},
      {" 1 - 2 ", std::pair{1, 2}},    {"0", std::pair{0, 0}},      {"65535", std::pair{65535, 65535}},
      {"65536", std::nullopt},         {"-1", std::nullopt},        {"1-", std::nullopt},
      {"", std::nullopt},              {"a", std::nullopt},         {"1-2-3", std::nullopt},
      {"+5", std::nullopt},            {"20-10", std::pair{20, 10}},
  };
  for (const auto& c : cases) {
    auto r = parse_port_range(c.text);
    ASSERT_EQ(r.has_value(), c.range.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->first, c.range->first) << c.text;
      EXPECT_EQ(r->last, c.range->second) << c.text;
    }
  }
}

TEST(AclRule, NetworkTextsRefuseHostBits) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {{"10.0.0.0/24", true}, {"10.0.0.1/24", false}, {"10.0.0.1", true},   {"0.0.0.0/0", true},
               {"fd00::/8", true},    {"fd00::1/8", false},   {"::/0", true},       {"10.0.0.0/33", false},
               {"garbage", false},    {"", false},            {"[::1]", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_ip_network(c.text).has_value(), c.reads) << c.text;
}

TEST(AclRule, MatchingTable) {
  struct Case {
    const char* what;
    std::function<void(::acl::Rule&)> make;
    PacketInfo p;
    bool matches;
  };
  const auto tcp80 = packet(1, "10.0.0.5", "10.0.1.1", 4000, 80);
  const auto udp80 = packet(2, "10.0.0.5", "10.0.1.1", 4000, 80);
  const auto icmp = packet(3, "10.0.0.5", "10.0.1.1", std::nullopt, std::nullopt);
  const auto v6 = packet(1, "fd00::5", "fd00::1", 4000, 80);
  const auto other = packet(0, "10.0.0.5", "10.0.1.1", std::nullopt, std::nullopt);
  std::vector<Case> cases = {
      {"tcp rule, port 80, tcp packet", [](auto& r) { r.set_protocol(::acl::Tcp); r.add_ports("80"); }, tcp80, true},
      {"tcp rule, udp packet", [](auto& r) { r.set_protocol(::acl::Tcp); r.add_ports("80"); }, udp80, false},
      {"any rule with ports matches portless icmp", [](auto& r) { r.set_protocol(::acl::Any); r.add_ports("80"); },
       icmp, true},
      {"unspecified rule matches only unknown protocols", [](auto& r) { r.set_protocol(::acl::Unspecified); }, tcp80,
       false},
      {"unspecified rule, unknown protocol", [](auto& r) { r.set_protocol(::acl::Unspecified); }, other, true},
      {"port outside range", [](auto& r) { r.set_protocol(::acl::Any); r.add_ports("81-90"); }, tcp80, false},
      {"reversed range matches no port", [](auto& r) { r.set_protocol(::acl::Any); r.add_ports("90-70"); }, tcp80,
       false},
      {"source port range", [](auto& r) { r.set_protocol(::acl::Any); r.add_source_ports("3000-4000"); }, tcp80, true},
      {"v4 source network", [](auto& r) { r.set_protocol(::acl::Any); r.add_source_ips("10.0.0.0/24"); }, tcp80, true},
      {"v4 network never matches v6", [](auto& r) { r.set_protocol(::acl::Any); r.add_source_ips("0.0.0.0/0"); }, v6,
       false},
      {"v6 network never matches v4", [](auto& r) { r.set_protocol(::acl::Any); r.add_destination_ips("::/0"); },
       tcp80, false},
      {"v6 destination", [](auto& r) { r.set_protocol(::acl::Any); r.add_destination_ips("fd00::/64"); }, v6, true},
      {"host bits set plus a good entry", [](auto& r) {
         r.set_protocol(::acl::Any); r.add_source_ips("10.0.0.1/24"); r.add_source_ips("10.0.0.0/24"); }, tcp80, true},
      {"allow: only an unreadable network matches nothing", [](auto& r) {
         r.set_protocol(::acl::Any); r.set_action(::acl::Allow); r.add_source_ips("10.0.0.1/24"); }, tcp80, false},
      {"allow: only unreadable ports match nothing, not even icmp", [](auto& r) {
         r.set_protocol(::acl::Any); r.set_action(::acl::Allow); r.add_ports("http"); }, icmp, false},
      {"drop: an unreadable network matches everything", [](auto& r) {
         r.set_protocol(::acl::Any); r.set_action(::acl::Drop); r.add_source_ips("10.0.0.1/24"); }, tcp80, true},
      {"groups: none on the packet", [](auto& r) { r.set_protocol(::acl::Any); r.add_source_groups("g"); }, tcp80,
       false},
  };
  for (const auto& c : cases) {
    ::acl::Rule rule;
    c.make(rule);
    EXPECT_EQ(rule_matches(compile_rule(rule), c.p), c.matches) << c.what;
  }
  ::acl::Rule grouped;
  grouped.set_protocol(::acl::Any);
  grouped.add_source_groups("ops");
  grouped.add_destination_groups("db");
  auto p = tcp80;
  p.src_groups = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"dev", "ops"});
  p.dst_groups = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"db"});
  EXPECT_TRUE(rule_matches(compile_rule(grouped), p));
  p.dst_groups = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"web"});
  EXPECT_FALSE(rule_matches(compile_rule(grouped), p));
}

TEST(AclRule, OutOfRangeEnumerationsAndSaturatingStats) {
  ::acl::Rule rule;
  rule.set_action(static_cast<::acl::Action>(7));
  rule.set_protocol(static_cast<::acl::Protocol>(9));
  const auto c = compile_rule(rule);
  EXPECT_EQ(c.action, Action::Noop);
  EXPECT_EQ(c.protocol, 0);
  // Bytes saturate within a thread's stripe and in the sum over the stripes of several threads.
  c.stats->add(std::numeric_limits<std::uint64_t>::max() - 10);
  c.stats->add(100);
  EXPECT_EQ(c.stats->bytes(), std::numeric_limits<std::uint64_t>::max());
  std::thread([&] { c.stats->add(std::numeric_limits<std::uint64_t>::max() / 2); }).join();
  EXPECT_EQ(c.stats->bytes(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.stats->packets(), 3u);
}

}  // namespace
