#pragma once
// The packet ACL's vocabulary and one compiled rule: the flow description of a packet, the chain types, actions and
// protocols with their names, the global counter keys, and a configured `Rule` turned into numbers and sets once,
// so that matching a packet compares numbers and looks up hashes only.
//
// Unreadable entries never widen a rule: an address or port list that is not empty but of which nothing reads
// leaves an Allow or Noop rule matching nothing (a Drop rule then matches every value of that field, as an empty
// list does). Each unreadable entry is warned once per compilation.
//
// Threads: a CompiledRule is read-only after compile_rule, apart from its statistics (atomic counts).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tarnwick/proto/messages.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::acl {

enum class ChainType : std::int32_t { Unspecified = 0, Inbound = 1, Outbound = 2, Forward = 3 };
enum class Action : std::int32_t { Noop = 0, Allow = 1, Drop = 2 };
enum class Protocol : std::int32_t { Unspecified = 0, Tcp = 1, Udp = 2, Icmp = 3, IcmPv6 = 4, Any = 5 };

// "UnspecifiedChain", "Inbound", ...; "Noop", "Allow", "Drop"; "Unspecified", "Tcp", "Udp", "Icmp", "IcmPv6", "Any".
std::string_view chain_name(ChainType chain);
std::string_view action_name(Action action);
std::string_view protocol_name(std::int32_t protocol);

using GroupList = std::shared_ptr<const std::vector<std::string>>;

// One packet as the rules see it.
struct PacketInfo {
  GroupList src_groups;  // none or empty: the sender has no groups
  GroupList dst_groups;
  std::uint64_t packet_size = 0;
  std::int32_t protocol = 0;  // a Protocol value below Any
  std::optional<std::uint16_t> src_port;
  std::optional<std::uint16_t> dst_port;
  boost::asio::ip::address src_addr;
  boost::asio::ip::address dst_addr;
};

// The global counters, in report order.
enum class AclStatKey : std::uint8_t {
  CacheHits, CacheSize, CacheMaxSize, RuleMatches, DefaultAllows, DefaultDrops,
  PacketsTotal, PacketsAllowed, PacketsDropped, PacketsNoop,
  InboundPacketsTotal, InboundPacketsAllowed, InboundPacketsDropped, InboundPacketsNoop,
  OutboundPacketsTotal, OutboundPacketsAllowed, OutboundPacketsDropped, OutboundPacketsNoop,
  ForwardPacketsTotal, ForwardPacketsAllowed, ForwardPacketsDropped, ForwardPacketsNoop,
  UnknownPacketsTotal, UnknownPacketsAllowed, UnknownPacketsDropped, UnknownPacketsNoop,
  Count,
};
std::string_view stat_key_name(AclStatKey key);

// A rule's counts since it was compiled, with the rule as configured. Counts saturate. They are spread over
// stripes (one per thread while it lives) so that threads matching the same rule do not fight over one cache line.
struct RuleStatistics {
  ::acl::Rule rule;
  void add(std::uint64_t size);
  std::uint64_t packets() const;
  std::uint64_t bytes() const;

 private:
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};
  };
  std::array<Stripe, 8> stripes_{};
};

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

struct CompiledRule {
  std::vector<velmora::net::Ipv4Network> src_v4, dst_v4;
  std::vector<velmora::net::Ipv6Network> src_v6, dst_v6;
  std::vector<PortRange> src_ports, dst_ports;
  std::unordered_set<std::string> src_groups, dst_groups;
  // A list that was configured but of which nothing read: the field matches nothing (see the top of the file).
  bool src_net_void = false, dst_net_void = false, src_port_void = false, dst_port_void = false;
  std::shared_ptr<RuleStatistics> stats;
  Action action = Action::Noop;
  std::int32_t protocol = 0;
  std::uint32_t priority = 0;
  std::uint32_t rate_limit = 0;
  std::uint32_t burst_limit = 0;
  bool stateful = false;
};

// "a-b" or "n" (blanks around the numbers allowed), each a 16-bit value.
std::optional<PortRange> parse_port_range(std::string_view text);
// address/prefix-length or a bare address, host bits zero.
struct IpNetwork {
  std::optional<velmora::net::Ipv4Network> v4;
  std::optional<velmora::net::Ipv6Network> v6;
};
std::optional<IpNetwork> parse_ip_network(std::string_view text);

// Compiles one rule; unreadable entries are warned (log target tarnwick::common::acl_processor) and skipped.
CompiledRule compile_rule(const ::acl::Rule& rule);
bool rule_matches(const CompiledRule& rule, const PacketInfo& packet);

}  // namespace tarnwick::acl
