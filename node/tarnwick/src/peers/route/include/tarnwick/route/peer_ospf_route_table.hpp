#pragma once
// Rebuilding a route table from the link-state database, the least-cost step that writes its next hops, the
// removal of what earlier rebuilds left behind, and the address-owner lookups over a table.
//
// A rebuild stamps everything it writes with the database version V it started from: a next hop or an address
// owner written with a larger V is never overwritten by a smaller one, so overlapping rebuilds commute. An entry
// older than the table's next_hop_map_version counts as absent for next hops until remove_stale_entries runs.
// A rebuild that finds the same reachable peers, next hops, records (by version and by the database's stamp of each
// record entry) and own networks as the table's last publication writes nothing: the table, its version and its
// stamps stay those of that publication. The graph reading itself reuses the last reading's nodes and links while
// the database's record and connection maps keep their stamps, and asks the calculator for every link's cost.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tarnwick/route/graph_algo.hpp"
#include "tarnwick/route/peer_ospf_route_records.hpp"
#include "tarnwick/peers/route_cost_calculator.hpp"
#include "tarnwick/peers/route_provider.hpp"

namespace tarnwick::peers {

// "a.b.c.d/len", "addr" (a single host), the IPv6 forms likewise; host bits beyond the length refuse.
std::optional<IpNetwork> parse_ip_network(std::string_view text);
// Both of one family and inner's whole range inside outer's.
bool cidr_within(const IpNetwork& inner, const IpNetwork& outer);

// What a rebuild reads of the database: the peer graph (every peer with a record of version > 0, the links of the
// connection map weighted by the calculator, relay-avoiding peers' links raised by 2^31-1), this node's place in it,
// its own announced networks, and the database version V the reading started from. Read once, it serves both
// tables.
struct RouteGraphSnapshot {
  std::uint32_t version = 0;
  PeerGraph graph;
  std::optional<std::uint32_t> start;  // this node's index; none when its own record is missing
  std::vector<IpNetwork> local_proxy_cidrs;
  std::vector<std::uint32_t> record_versions;  // by node index: the version of the node's record as read
  std::vector<std::uint64_t> record_stamps;    // by node index: its entry stamp (changes with every write of it)
};
RouteGraphSnapshot read_route_graph(std::uint32_t my_peer_id, const SyncedRouteInfo& db,
                                    const RouteCostCalculator& calculator);

void rebuild_route_table(RouteTable& table, std::uint32_t my_peer_id, const SyncedRouteInfo& db, NextHopPolicy policy,
                         const RouteCostCalculator& calculator);
void rebuild_route_table(RouteTable& table, std::uint32_t my_peer_id, const SyncedRouteInfo& db, NextHopPolicy policy,
                         const RouteGraphSnapshot& snapshot);
void apply_least_cost_next_hops(RouteTable& table, const PeerGraph& graph, std::uint32_t start, std::uint32_t version);
void remove_stale_entries(RouteTable& table);

// The owner of an address: the exact-address map, then (unless the address lies in this node's own network) the
// longest announced network that holds it.
std::optional<std::uint32_t> lookup_peer_id_by_ipv4(const RouteTable& table, const velmora::net::Ipv4Addr& addr,
                                                    const std::optional<velmora::net::Ipv4Inet>& own);
std::optional<std::uint32_t> lookup_peer_id_by_ipv6(const RouteTable& table, const velmora::net::Ipv6Addr& addr,
                                                    const std::optional<velmora::net::Ipv6Inet>& own);

}  // namespace tarnwick::peers
