/*
 * Turns ACL rules from their message form into CompiledRule values that can be tested against
 * packets, and supplies the display names and per-rule counters that go with them. compile_rule
 * parses the address and port texts once, logging and skipping entries it can't read, so
 * rule_matches works only on parsed data. An empty list means "no restriction", so a separate void
 * flag marks a list that had entries but yielded none. Compiling and matching must agree on that
 * convention. Counters are spread over stripes and summed only when read.
 */
#include "tarnwick/acl/acl_rule.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <thread>

#include "striped_counts.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::acl {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::common::acl_processor";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Accepts a decimal number from 0 to 65535 with optional blanks around it. The end check rejects
// trailing text such as "80x", and a number too large for unsigned comes back as an error in ec.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

velmora::net::Ipv4Addr to_net(const boost::asio::ip::address_v4& a) { return velmora::net::Ipv4Addr::from_u32(a.to_uint()); }
// Asio's to_bytes gives the address in network order, most significant byte first, and the octets
// are filled in that same order.
velmora::net::Ipv6Addr to_net(const boost::asio::ip::address_v6& a) {
  velmora::net::Ipv6Addr out;
  const auto bytes = a.to_bytes();
  for (std::size_t i = 0; i < 16; ++i) out.octets[i] = bytes[i];
  return out;
}

bool net_matches(const std::vector<velmora::net::Ipv4Network>& v4, const std::vector<velmora::net::Ipv6Network>& v6,
                 bool void_list, const boost::asio::ip::address& addr) {
  if (void_list) return false;
  if (v4.empty() && v6.empty()) return true;
  if (addr.is_v4()) {
    const auto a = to_net(addr.to_v4());
    for (const auto& n : v4) {
      if (n.contains(a)) return true;
    }
    return false;
  }
  const auto a = to_net(addr.to_v6());
  for (const auto& n : v6) {
    if (n.contains(a)) return true;
  }
  return false;
}

bool port_matches(const std::vector<PortRange>& ranges, bool void_list, const std::optional<std::uint16_t>& port) {
  if (void_list) return false;
  // A packet without a port passes even when the rule lists ports; only a void list, tested above,
  // stops it.
  if (!port) return true;
  if (ranges.empty()) return true;
  for (const auto& r : ranges) {
    if (r.first <= *port && *port <= r.last) return true;
  }
  return false;
}

// One shared group is enough. A rule that names groups can't match a packet whose group list is
// absent, while a rule that names none ignores the list.
bool group_matches(const std::unordered_set<std::string>& wanted, const GroupList& have) {
  if (wanted.empty()) return true;
  if (!have) return false;
  for (const auto& g : *have) {
    if (wanted.count(g)) return true;
  }
  return false;
}

template <class Field>
void compile_networks(const Field& texts, std::string_view field, const ::acl::Rule& rule,
                      std::vector<velmora::net::Ipv4Network>& v4, std::vector<velmora::net::Ipv6Network>& v6,
                      bool& void_list) {
  for (const auto& text : texts) {
    if (auto net = parse_ip_network(text)) {
      if (net->v4) v4.push_back(*net->v4);
      if (net->v6) v6.push_back(*net->v6);
    } else {
      VELMORA_LOG_WARN(kLogTarget, "ACL rule {:?}: unreadable {} entry {:?} skipped", rule.name(), field, text);
    }
  }
  void_list = !texts.empty() && v4.empty() && v6.empty();
}

template <class Field>
void compile_ports(const Field& texts, std::string_view field, const ::acl::Rule& rule, std::vector<PortRange>& out,
                   bool& void_list) {
  for (const auto& text : texts) {
    if (auto range = parse_port_range(text)) {
      out.push_back(*range);
    } else {
      VELMORA_LOG_WARN(kLogTarget, "ACL rule {:?}: unreadable {} entry {:?} skipped", rule.name(), field, text);
    }
  }
  void_list = !texts.empty() && out.empty();
}

}  // namespace

std::string_view chain_name(ChainType chain) {
  switch (chain) {
    case ChainType::Unspecified: return "UnspecifiedChain";
    case ChainType::Inbound: return "Inbound";
    case ChainType::Outbound: return "Outbound";
    case ChainType::Forward: return "Forward";
  }
  // Reached when the enum holds a value outside its named members, for example after a cast from
  // an integer.
  return "UnspecifiedChain";
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Noop: return "Noop";
    case Action::Allow: return "Allow";
    case Action::Drop: return "Drop";
  }
  return "Noop";
}

// Takes a raw integer, so the range is checked before indexing: 2 gives "Udp", while -1 or 6 falls
// back to "Unspecified".
std::string_view protocol_name(std::int32_t protocol) {
  static constexpr std::array<std::string_view, 6> kNames{"Unspecified", "Tcp", "Udp", "Icmp", "IcmPv6", "Any"};
  return protocol >= 0 && protocol < 6 ? kNames[static_cast<std::size_t>(protocol)] : kNames[0];
}

std::string_view stat_key_name(AclStatKey key) {
  // Names are looked up by position, so their order must follow the AclStatKey enumerators. Adding
  // a key in the middle means adding its name at the same place.
  static constexpr std::array<std::string_view, static_cast<std::size_t>(AclStatKey::Count)> kNames{
      "CacheHits", "CacheSize", "CacheMaxSize", "RuleMatches", "DefaultAllows", "DefaultDrops",
      "PacketsTotal", "PacketsAllowed", "PacketsDropped", "PacketsNoop",
      "InboundPacketsTotal", "InboundPacketsAllowed", "InboundPacketsDropped", "InboundPacketsNoop",
      "OutboundPacketsTotal", "OutboundPacketsAllowed", "OutboundPacketsDropped", "OutboundPacketsNoop",
      "ForwardPacketsTotal", "ForwardPacketsAllowed", "ForwardPacketsDropped", "ForwardPacketsNoop",
      "UnknownPacketsTotal", "UnknownPacketsAllowed", "UnknownPacketsDropped", "UnknownPacketsNoop"};
  const auto i = static_cast<std::size_t>(key);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

namespace {

template <class Stripes, class Cell>
std::uint64_t sum_of_stripes(const Stripes& stripes, Cell cell) {
  std::uint64_t sum = 0;
  // Relaxed loads make each stripe's value valid but give no common snapshot, so a sum taken
  // during updates may include some and miss others. The addition saturates instead of wrapping to
  // a small number.
  for (const auto& s : stripes) sum = detail::saturating_add(sum, (s.*cell).load(std::memory_order_relaxed));
  return sum;
}

}  // namespace

// Counts one packet of the given size. Both counters use the stripe and the owned flag from a
// single choose_stripe call, so the flag always describes the stripe being written.
void RuleStatistics::add(std::uint64_t size) {
  const auto [index, owned] = detail::choose_stripe(stripes_.size());
  Stripe& s = stripes_[index];
  detail::count_into(s.packets, 1, owned);
  detail::count_into(s.bytes, size, owned);
}

std::uint64_t RuleStatistics::packets() const { return sum_of_stripes(stripes_, &Stripe::packets); }

std::uint64_t RuleStatistics::bytes() const { return sum_of_stripes(stripes_, &Stripe::bytes); }

// A single port becomes a range of one, so "443" gives 443 to 443. The text is split at the first
// dash and each side is trimmed, so "80 - 90" works; "80-" fails on its empty side and "1-2-3"
// because "2-3" is not a number.
std::optional<PortRange> parse_port_range(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto port = parse_port(text);
    if (!port) return std::nullopt;
    return PortRange{*port, *port};
  }
  auto first = parse_port(text.substr(0, dash));
  auto last = parse_port(text.substr(dash + 1));
  if (!first || !last) return std::nullopt;
  return PortRange{*first, *last};
}

// Tries IPv4 first, then IPv6, so a result has exactly one of the two members set.
std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  if (auto v4 = velmora::net::parse_ipv4_network(text)) return IpNetwork{*v4, std::nullopt};
  if (auto v6 = velmora::net::parse_ipv6_network(text)) return IpNetwork{std::nullopt, *v6};
  return std::nullopt;
}

CompiledRule compile_rule(const ::acl::Rule& rule) {
  CompiledRule out;
  compile_networks(rule.source_ips(), "source_ips", rule, out.src_v4, out.src_v6, out.src_net_void);
  compile_networks(rule.destination_ips(), "destination_ips", rule, out.dst_v4, out.dst_v6, out.dst_net_void);
  compile_ports(rule.source_ports(), "source_ports", rule, out.src_ports, out.src_port_void);
  compile_ports(rule.ports(), "ports", rule, out.dst_ports, out.dst_port_void);
  out.src_groups.insert(rule.source_groups().begin(), rule.source_groups().end());
  out.dst_groups.insert(rule.destination_groups().begin(), rule.destination_groups().end());
  const auto action = static_cast<std::int32_t>(rule.action());
  out.action = action == 1 ? Action::Allow : action == 2 ? Action::Drop : Action::Noop;
  // A Drop rule keeps matching where its unreadable list gave nothing: narrowing a drop would widen what passes.
  if (out.action == Action::Drop) {
    // This has to follow the compile calls, which set these flags. A Drop rule whose only source
    // port is "abc" then has an empty, non-void list and matches any source port; an Allow rule
    // with the same list matches nothing.
    out.src_net_void = out.dst_net_void = out.src_port_void = out.dst_port_void = false;
  }
  const auto protocol = static_cast<std::int32_t>(rule.protocol());
  // An unknown protocol number becomes 0, not Any, so such a rule matches only packets whose
  // protocol is also 0.
  out.protocol = protocol >= 0 && protocol <= 5 ? protocol : 0;
  out.priority = rule.priority();
  out.rate_limit = rule.rate_limit();
  out.burst_limit = rule.burst_limit();
  out.stateful = rule.stateful();
  // The counters are held through a shared pointer, so copies of the compiled rule add to the same
  // totals.
  out.stats = std::make_shared<RuleStatistics>();
  out.stats->rule = rule;
  return out;
}

// Every criterion must hold, and the integer protocol comparison comes first so that most
// mismatches can end before the lists are searched.
bool rule_matches(const CompiledRule& rule, const PacketInfo& packet) {
  if (rule.protocol != static_cast<std::int32_t>(Protocol::Any) && rule.protocol != packet.protocol) return false;
  if (!net_matches(rule.src_v4, rule.src_v6, rule.src_net_void, packet.src_addr)) return false;
  if (!net_matches(rule.dst_v4, rule.dst_v6, rule.dst_net_void, packet.dst_addr)) return false;
  if (!port_matches(rule.src_ports, rule.src_port_void, packet.src_port)) return false;
  if (!port_matches(rule.dst_ports, rule.dst_port_void, packet.dst_port)) return false;
  return group_matches(rule.src_groups, packet.src_groups) && group_matches(rule.dst_groups, packet.dst_groups);
}

}  // namespace tarnwick::acl
