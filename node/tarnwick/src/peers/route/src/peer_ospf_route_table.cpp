// Named first: it refers to the protocol's `common` package from inside the node's namespaces.
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/route/peer_ospf_route_table.hpp"

#include "velmora/base/flat_hash_map.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using velmora::log::Level;

namespace {

// A map with more than 16 free slots gives its storage back.
template <class Map>
void shrink_when_roomy(Map& map) {
  // Room is given back from 17 spare slots on: 40 entries in 57 buckets shrink, 40 in 56 do not.
  // The margin is added to the entries rather than subtracted from the buckets, so the sum cannot
  // wrap below zero.
  auto room = map.room();
  if (room.buckets >= room.entries + 17) map.shrink();
}

// Settles which peer owns one address. An older stamp loses; at the same stamp the shorter path
// wins, a holder with no valid next hop loses, and a tie keeps the holder. With both at version 8,
// a claimant at path length 2 replaces a holder at 3, but not another holder at 2.
template <class Map, class Key>
void claim(Map& map, const Key& key, std::uint32_t owner, std::uint32_t version, const RouteTable& table,
           const NextHopInfo& owner_hop) {
  const OwnerVersion mine{owner, version};
  auto settle = [&](OwnerVersion& held) {
    if (held == mine) return;
    if (held.version < version) {
      held = mine;
      return;
    }
    // The same owner with a stamp that is not older keeps its entry, so an older rebuild cannot
    // lower the stamp.
    if (held.peer_id == owner) return;
    // This reads next_hop_map while a shard of `map` is locked, so `map` has to be a different
    // map, as the address maps are.
    auto other = table.valid_next_hop(held.peer_id);
    if (!other || other->path_len > owner_hop.path_len) held = mine;
  };
  // A held address is settled under one shard lock; only a new one takes the insertion path.
  if (map.update(key, settle)) return;
  // Another writer may insert the key between the failed update and this call, and then its value
  // stays. The second update settles the claim against whatever is held; if our own value went in,
  // it returns at the equality test.
  map.get_or_insert_with(key, [&] { return mine; });
  map.update(key, settle);
}

// Follows the rules of claim for a network prefix, with one addition: this node's own claim wins
// whatever the path lengths. The trie belongs to a single rebuild until it is stored in the table,
// so its slots are written without a lock.
template <class PrefixMapT, class Network>
void claim_prefix(PrefixMapT& trie, const Network& network, std::uint32_t owner, std::uint32_t my_peer_id,
                  std::uint32_t version, const RouteTable& table, const NextHopInfo& owner_hop) {
  const OwnerVersion mine{owner, version};
  // The slot is created holding `mine` when the prefix is new, so a fresh slot needs no further
  // settling.
  auto [held, fresh] = trie.slot(network, mine);
  if (fresh) return;
  if (held->version < version || owner == my_peer_id) {
    *held = mine;
    return;
  }
  if (held->peer_id == owner) return;
  auto other = table.valid_next_hop(held->peer_id);
  if (!other || other->path_len > owner_hop.path_len) *held = mine;
}

// The record's networks, parsed when its entry stamp or version (or the number of its texts) differs from the
// cached parse.
ParsedProxyCidrs& parsed_proxy_cidrs(RouteTable& table, std::uint32_t peer_id, const peer_rpc::RoutePeerInfo& info,
                                     std::uint64_t record_stamp, std::uint32_t rebuild_version) {
  // A new entry is parsed because of `fresh`, even if its default stamps happen to equal the
  // record's. The caller holds parsed_proxy_cidrs_mutex, as this changes the shared cache.
  auto [it, fresh] = table.parsed_proxy_cidrs.try_emplace(peer_id);
  ParsedProxyCidrs& parsed = it->second;
  const auto count = static_cast<std::size_t>(info.proxy_cidrs_size());
  if (fresh || parsed.record_stamp != record_stamp || parsed.record_version != info.version() ||
      parsed.networks.size() != count) {
    parsed.record_version = info.version();
    parsed.record_stamp = record_stamp;
    parsed.networks.clear();
    parsed.networks.reserve(count);
    // A text that does not parse is kept as an empty optional, so networks[i] still belongs to
    // proxy_cidrs(i). The rebuild relies on that to quote the bad text in its warning, and the
    // count comparison above relies on it too.
    for (const auto& text : info.proxy_cidrs()) parsed.networks.push_back(parse_ip_network(text));
  }
  // Marks the entry as used by this rebuild; the sweep at the end of rebuild_route_table erases
  // entries with another mark.
  parsed.seen_in_rebuild = rebuild_version;
  return parsed;
}

std::string network_text(const IpNetwork& n) {
  return std::visit([](const auto& v) { return velmora::net::to_string(v); }, n);
}

}  // namespace

std::string NextHopInfo::debug() const {
  return "NextHopInfo { next_hop_peer_id: " + std::to_string(next_hop_peer_id) +
         ", path_latency: " + std::to_string(path_latency) + ", path_len: " + std::to_string(path_len) +
         ", version: " + std::to_string(version) + " }";
}

// Returns a next hop only if its stamp has reached the map's version. After rebuild 8, an entry
// still stamped 7 was not reached by that search and counts as no route, even before
// remove_stale_entries erases it.
std::optional<NextHopInfo> RouteTable::valid_next_hop(std::uint32_t peer_id) const {
  // The version is read before the entry because write_next_hops stamps entries first and raises
  // the version last. Read the other way round, an old entry could be paired with the new version
  // and a reachable peer reported as lost.
  const auto current = next_hop_map_version.get();
  auto entry = next_hop_map.get(peer_id);
  if (!entry || entry->version < current) return std::nullopt;
  return entry;
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  // A colon decides the family, since it occurs in every IPv6 text and in no IPv4 one. Text that
  // fails its family's parser gives nullopt.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = velmora::net::parse_ipv4_network(text);
    if (!v4) return std::nullopt;
    return IpNetwork(*v4);
  }
  auto v6 = velmora::net::parse_ipv6_network(text);
  if (!v6) return std::nullopt;
  return IpNetwork(*v6);
}

bool cidr_within(const IpNetwork& inner, const IpNetwork& outer) {
  if (inner.index() != outer.index()) return false;
  if (const auto* i4 = std::get_if<velmora::net::Ipv4Network>(&inner)) {
    const auto& o4 = std::get<velmora::net::Ipv4Network>(outer);
    return i4->prefix_len() >= o4.prefix_len() && o4.contains(i4->address());
  }
  const auto& i6 = std::get<velmora::net::Ipv6Network>(inner);
  const auto& o6 = std::get<velmora::net::Ipv6Network>(outer);
  return i6.prefix_len() >= o6.prefix_len() && o6.contains(i6.address());
}

namespace {

// The next hop of every node a least-cost search reached, as (node index, next hop stamped `version`).
std::vector<std::pair<std::uint32_t, NextHopInfo>> next_hops_of(const PeerGraph& graph, const LeastCostPaths& result,
                                                                std::uint32_t version) {
  std::vector<std::pair<std::uint32_t, NextHopInfo>> hops;
  hops.reserve(graph.node_count());
  for (std::uint32_t x = 0; x < graph.node_count(); ++x) {
    // A node without a score was not reached. It gets no new next hop, so its old entry keeps its
    // old stamp and becomes invalid once the version rises.
    if (!result.score[x]) continue;
    // first_hop is a node index and is turned into a peer id here. The remainder fits the score
    // into an int32 and also removes the 2147483647 that read_route_graph adds for each link
    // leaving a relay-avoiding node: a score of 2147483647 + 30 is stored as a latency of 30.
    hops.emplace_back(x, NextHopInfo{graph.nodes[result.path[x].first_hop].peer_id,
                                     static_cast<std::int32_t>(*result.score[x] % 2147483647ULL),
                                     result.path[x].hop_count, version});
  }
  return hops;
}

// Stamps and stores the next hops of one search, then raises the map's version. Raising it first
// would make valid_next_hop reject entries not yet rewritten. An entry that already carries the
// same or a newer stamp is left as it is, so rebuilds may finish out of order.
void write_next_hops(RouteTable& table, const PeerGraph& graph,
                     const std::vector<std::pair<std::uint32_t, NextHopInfo>>& hops, std::uint32_t version) {
  for (const auto& hop : hops) {
    // Named through the pair, not a structured binding: clang 14 cannot capture bindings in the lambdas below.
    const NextHopInfo& info = hop.second;
    const auto target = graph.nodes[hop.first].peer_id;
    auto settle = [&](NextHopInfo& held) {
      if (held.version < version) held = info;
    };
    // A held next hop is rewritten under one shard lock; only a new one takes the insertion path.
    if (table.next_hop_map.update(target, settle)) continue;
    // If another rebuild inserts this target first, its value is kept here and the update that
    // follows replaces it only when it is older.
    table.next_hop_map.get_or_insert_with(target, [&] { return info; });
    table.next_hop_map.update(target, settle);
  }
  // The version never goes down, so a late rebuild 7 leaves the mark of rebuild 8 standing.
  table.next_hop_map_version.set_if_larger(version);
}

// Returns true, after a warning, when `start` is not a node index: with 3 nodes, 0 to 2 are
// accepted. An empty graph refuses every start.
bool invalid_start(const PeerGraph& graph, std::uint32_t start, std::uint32_t version) {
  if (start < graph.node_count()) return false;
  velmora::log::event(Level::Warn, kRouteLogTarget, "invalid start node for least-cost route rebuild",
                      {{"start_node", std::to_string(start)}, {"version", std::to_string(version)}});
  return true;
}

}  // namespace

// Writes next hops alone; the address maps, the prefix maps and the stored publication stay as
// they were. Raising the map's version past publication.version makes the next rebuild_route_table
// publish in full instead of skipping.
void apply_least_cost_next_hops(RouteTable& table, const PeerGraph& graph, std::uint32_t start, std::uint32_t version) {
  if (invalid_start(graph, start, version)) return;
  write_next_hops(table, graph, next_hops_of(graph, least_cost_paths(graph, start), version), version);
}

// Drops the peers that the latest version did not reach. next_hop_map has to be filtered first,
// because the other three maps keep an entry according to whether its peer is still in it. An
// address with an older stamp stays as long as its owner does. The prefix maps are not touched.
void remove_stale_entries(RouteTable& table) {
  const auto w = table.next_hop_map_version.get();
  table.next_hop_map.retain([&](const std::uint32_t&, NextHopInfo& n) { return n.version >= w; });
  table.peer_infos.retain([&](const std::uint32_t& id, peer_rpc::RoutePeerInfo&) { return table.next_hop_map.contains(id); });
  table.ipv4_peer_id_map.retain(
      [&](const std::uint32_t&, OwnerVersion& o) { return table.next_hop_map.contains(o.peer_id); });
  table.ipv6_peer_id_map.retain([&](const Ipv6Key&, OwnerVersion& o) { return table.next_hop_map.contains(o.peer_id); });
  shrink_when_roomy(table.peer_infos);
  shrink_when_roomy(table.next_hop_map);
  shrink_when_roomy(table.ipv4_peer_id_map);
  shrink_when_roomy(table.ipv6_peer_id_map);
}

namespace {

// The nodes of the graph: every peer with a record of version > 0, in the record map's order.
void read_graph_nodes(RouteGraphShape& shape, std::uint32_t my_peer_id, const SyncedRouteInfo& db) {
  auto& graph = shape.graph;
  // The own networks are read before the version filter, so they are filled even when this node's
  // record has version 0. Own texts that do not parse are dropped without a warning. The caller
  // holds peer_infos_mutex.
  if (const auto* mine = db.peer_infos.find(my_peer_id)) {
    for (const auto& text : mine->proxy_cidrs())
      if (auto n = parse_ip_network(text)) shape.local_proxy_cidrs.push_back(*n);
  }
  graph.nodes.reserve(db.peer_infos.size());
  shape.avoids_relay.reserve(db.peer_infos.size());
  shape.record_versions.reserve(db.peer_infos.size());
  shape.record_stamps.reserve(db.peer_infos.size());
  for (const auto& [peer_id, info] : db.peer_infos) {
    // Skipped before anything is appended, which keeps the vectors aligned with the node indexes:
    // records of versions 3, 0 and 5 give two nodes and record_versions {3, 5}.
    if (info.version() == 0) continue;
    const auto index = graph.add_node(peer_id);
    shape.avoids_relay.push_back(info.has_feature_flag() && info.feature_flag().avoid_relay_data());
    shape.record_versions.push_back(info.version());
    shape.record_stamps.push_back(db.peer_infos.entry_stamp(peer_id));
    // `start` stays empty when this node has no record or one of version 0; the rebuild then has
    // no place to search from.
    if (peer_id == my_peer_id) shape.start = index;
  }
  shape.my_peer_id = my_peer_id;
  // The stamp is taken under the same lock as the records, so it describes exactly what was read.
  shape.peer_infos_stamp = db.peer_infos.stamp();
}

// The links between the graph's nodes, each of weight 0 (the costs are the calculator's, asked on every reading).
void read_graph_links(RouteGraphShape& shape, const SyncedRouteInfo& db) {
  auto& graph = shape.graph;
  // The shape may be a copy that kept its nodes from an earlier reading. Both the links and each
  // node's first_edge are reset, or the nodes would refer to links that are gone.
  graph.edges.clear();
  for (auto& node : graph.nodes) node.first_edge = PeerGraph::kNoEdge;
  // Looked up once per link: an open-addressing table at low load reads one slot per lookup.
  velmora::FlatHashMap<std::uint32_t, std::uint32_t> node_of;
  node_of.rehash(2 * graph.node_count());  // quarter load: a lookup nearly always reads its first slot
  for (std::uint32_t index = 0; index < graph.node_count(); ++index) node_of.try_emplace(graph.nodes[index].peer_id, index);
  for (std::uint32_t index = 0; index < graph.node_count(); ++index) {
    const auto* conn = db.conn_map.find(graph.nodes[index].peer_id);
    if (!conn) continue;
    // A link runs from the record's owner to the peer it lists; the reverse link needs the other
    // peer's own record. Listed peers without a node are ignored: if 1 lists 2 and 9 and 9 has no
    // node, only the link to 2 is added.
    for (const auto d : conn->connected_peers)
      if (auto it = node_of.find(d); it != node_of.end()) graph.add_edge(index, it->second, 0);
  }
  shape.conn_map_stamp = db.conn_map.stamp();
}

}  // namespace

RouteGraphSnapshot read_route_graph(std::uint32_t my_peer_id, const SyncedRouteInfo& db,
                                    const RouteCostCalculator& calculator) {
  RouteGraphSnapshot out;
  // Read before the maps, so a version raised during the reading leaves this snapshot with the
  // lower number. The rebuild compares it with the database again before it decides to skip
  // publishing.
  out.version = db.version.get();
  // The last reading's shape serves while both maps keep the stamps it was read at; a changed map is read again.
  const auto held = db.graph_shape.load();
  std::shared_ptr<RouteGraphShape> fresh;
  const RouteGraphShape* shape = held.get();
  {
    // This lock ends with its block, before conn_map_mutex is taken, so the two are never held
    // together here.
    std::shared_lock lock(db.peer_infos_mutex);
    if (!held->read || held->my_peer_id != my_peer_id || held->peer_infos_stamp != db.peer_infos.stamp()) {
      fresh = std::make_shared<RouteGraphShape>();
      read_graph_nodes(*fresh, my_peer_id, db);
      shape = fresh.get();
    }
  }
  if (shape->start) {
    // The links are read under one read lock; the calculator is asked only after it is released.
    std::shared_lock lock(db.conn_map_mutex);
    // New nodes force the links to be read again even if conn_map is unchanged, since links hold
    // node indexes and those may have moved.
    if (fresh || held->conn_map_stamp != db.conn_map.stamp()) {
      // The held shape may be in use by other readers, so it is copied and the copy gets the new
      // links; the nodes are still good.
      if (!fresh) fresh = std::make_shared<RouteGraphShape>(*held);
      read_graph_links(*fresh, db);
      shape = fresh.get();
    }
  }
  if (fresh) {
    // `read` is set before the shape is shared, and the shape is not changed after the store. When
    // two readings race, the later store stays, and its stamps still decide whether it can be
    // reused.
    fresh->read = true;
    db.graph_shape.store(fresh);
  }
  out.start = shape->start;
  out.local_proxy_cidrs = shape->local_proxy_cidrs;
  out.record_versions = shape->record_versions;
  out.record_stamps = shape->record_stamps;
  auto& graph = out.graph;
  graph.nodes = shape->graph.nodes;
  graph.edges.reserve(shape->graph.edges.size());
  // Links are copied in their stored order, so the next_edge values and the nodes' first_edge
  // still point at the right ones.
  for (const auto& link : shape->graph.edges) {
    std::int64_t weight = calculator.edge_cost(graph.nodes[link.source].peer_id, graph.nodes[link.target].peer_id);
    // Each link leaving a node that avoids relaying costs 2147483647 more. A path through it loses
    // to a path of ordinary costs below that sum, yet stays usable when there is no other.
    if (shape->avoids_relay[link.source]) weight += 2147483647;
    graph.edges.push_back(PeerGraph::Edge{static_cast<std::uint64_t>(weight), link.next_edge, link.source, link.target});
  }
  return out;
}

// Reads the graph and rebuilds from it at once. To serve several tables from one reading, take the
// snapshot first and use the other overload.
void rebuild_route_table(RouteTable& table, std::uint32_t my_peer_id, const SyncedRouteInfo& db, NextHopPolicy policy,
                         const RouteCostCalculator& calculator) {
  rebuild_route_table(table, my_peer_id, db, policy, read_route_graph(my_peer_id, db, calculator));
}

// Publishes one snapshot into the table: next hops first, because address and prefix claims
// compare paths through valid_next_hop, then addresses, record copies and finally the prefix maps.
// Stale entries are removed here only when no search is possible; after a normal run they remain,
// though valid_next_hop already rejects them.
void rebuild_route_table(RouteTable& table, std::uint32_t my_peer_id, const SyncedRouteInfo& db, NextHopPolicy policy,
                         const RouteGraphSnapshot& snapshot) {
  const std::uint32_t v = snapshot.version;
  const auto& graph = snapshot.graph;
  const auto& start = snapshot.start;
  const auto& local_proxy_cidrs = snapshot.local_proxy_cidrs;

  if (graph.node_count() == 0 || !start) {
    if (graph.node_count() == 0) {
      velmora::log::event(Level::Warn, kRouteLogTarget, "no peer in graph, cannot build next hop map", {});
    } else {
      velmora::log::event(Level::Warn, kRouteLogTarget, "my peer id is missing in graph, skip next-hop rebuild this round",
                          {{"my_peer_id", std::to_string(my_peer_id)}, {"version", std::to_string(v)}});
    }
    // Raising the version first turns every older next hop stale, so the removal that follows
    // takes them and whatever depends on them.
    table.next_hop_map_version.set_if_larger(v);
    remove_stale_entries(table);
    return;
  }

  // The searches run before the table is locked; the least-hop table searches least cost among least-hop links.
  if (invalid_start(graph, *start, v)) return;
  // The second policy first finds the least number of hops to each node and then the cheapest path
  // among links that keep to it.
  const auto hops =
      next_hops_of(graph,
                   policy == NextHopPolicy::LeastCost
                       ? least_cost_paths(graph, *start)
                       : least_cost_paths_along_least_hops(graph, *start, least_hop_scores(graph, *start)),
                   v);
  std::vector<PublishedPeer> inputs;
  inputs.reserve(hops.size());
  for (const auto& [x, hop] : hops)
    inputs.push_back(PublishedPeer{graph.nodes[x].peer_id, hop.next_hop_peer_id, hop.path_latency, hop.path_len,
                                   snapshot.record_versions[x], snapshot.record_stamps[x]});

  // Held to the end of the function: it guards the parse cache and the publication, and lets one
  // rebuild at a time publish to this table.
  std::lock_guard parsed_lock(table.parsed_proxy_cidrs_mutex);
  auto& publication = table.publication;
  // Same reachable peers, next hops, record versions and own networks as the last publication, with nothing newer
  // written since: publishing again would give the same table. Debug logging takes the full path for its lines.
  if (publication.version != 0 && v > publication.version &&
      table.next_hop_map_version.get() == publication.version && db.version.get() == v &&
      inputs == publication.peers && local_proxy_cidrs == publication.local_proxy_cidrs &&
      !velmora::log::enabled(Level::Debug, kRouteLogTarget)) {
    // The warnings of the last publication are logged again, so a skipped one reports the same
    // invalid networks as a full one.
    for (const auto& warning : publication.warnings) velmora::log::event(Level::Warn, kRouteLogTarget, warning, {});
    return;
  }
  // Only a rebuild newer than every stamp in the table writes all its next hops; an older one leaves some entries
  // as they are, so what it publishes is no record of the table's inputs.
  const bool newest = v > table.next_hop_map_version.get();
  // This call raises the map's version, so `newest` has to be worked out before it.
  write_next_hops(table, graph, hops, v);

  std::vector<std::string> warnings;
  // Both tries are filled privately and stored when complete; until then lookups keep using the
  // previous ones.
  auto v4 = std::make_shared<Ipv4PrefixMap>();
  auto v6 = std::make_shared<Ipv6PrefixMap>();
  std::vector<std::pair<std::uint32_t, NextHopInfo>> current;
  // The entries are copied out first because the claims below read next_hop_map again, which must
  // not happen while for_each is walking it. Entries stamped by a newer rebuild are included.
  table.next_hop_map.for_each([&](const std::uint32_t& t, const NextHopInfo& n) {
    if (n.version >= v) current.emplace_back(t, n);
  });
  // The database is read under one shared lock for the whole publication (its writers take no table lock, so the
  // order database -> table shards cannot deadlock), and a record is copied into the table only when the table
  // does not already hold that very entry write (its stamp): a record stored again under its old version, or
  // changed in place, is copied again.
  std::shared_lock db_lock(db.peer_infos_mutex);
  for (const auto& [t, hop] : current) {
    const auto* info = db.peer_infos.find(t);
    // The record may have been removed since the snapshot. Such a peer claims nothing in this
    // rebuild.
    if (!info) continue;
    if (info->has_ipv4_addr())
      claim(table.ipv4_peer_id_map, proto::to_address(info->ipv4_addr()).to_u32(), t, v, table, hop);
    // The outer message can be present with its address unset, so both are tested; the same goes
    // for the lease below, which is claimed in the same map.
    if (info->has_ipv6_addr() && info->ipv6_addr().has_address())
      claim(table.ipv6_peer_id_map, Ipv6Key{proto::to_address(info->ipv6_addr().address()).octets}, t, v, table, hop);
    if (info->has_ipv6_public_addr_lease() && info->ipv6_public_addr_lease().has_address())
      claim(table.ipv6_peer_id_map, Ipv6Key{proto::to_address(info->ipv6_public_addr_lease().address()).octets}, t, v,
            table, hop);
    const auto stamp = db.peer_infos.entry_stamp(t);
    auto& parsed = parsed_proxy_cidrs(table, t, *info, stamp, v);
    for (std::size_t i = 0; i < parsed.networks.size(); ++i) {
      const auto& network = parsed.networks[i];
      if (!network) {
        warnings.push_back("invalid proxy cidr: " + info->proxy_cidrs(static_cast<int>(i)) +
                           ", from peer: " + std::to_string(t));
        velmora::log::event(Level::Warn, kRouteLogTarget, warnings.back(), {});
        continue;
      }
      if (t != my_peer_id) {
        bool covered = false;
        for (const auto& local : local_proxy_cidrs)
          if (cidr_within(*network, local)) covered = true;
        if (covered) {
          if (velmora::log::enabled(Level::Debug, kRouteLogTarget)) {
            std::string locals;
            for (const auto& l : local_proxy_cidrs) locals += (locals.empty() ? "" : ", ") + network_text(l);
            velmora::log::event(Level::Debug, kRouteLogTarget,
                                "skip remote proxy cidr covered by local announced proxy cidr while building route table",
                                {{"peer_id", std::to_string(t)},
                                 {"my_peer_id", std::to_string(my_peer_id)},
                                 {"local_proxy_cidrs", "[" + locals + "]"},
                                 {"cidr", network_text(*network)}});
          }
          continue;
        }
      }
      if (const auto* n4 = std::get_if<velmora::net::Ipv4Network>(&*network)) {
        claim_prefix(*v4, *n4, t, my_peer_id, v, table, hop);
      } else {
        claim_prefix(*v6, std::get<velmora::net::Ipv6Network>(*network), t, my_peer_id, v, table, hop);
      }
      if (velmora::log::enabled(Level::Debug, kRouteLogTarget))
        velmora::log::event(Level::Debug, kRouteLogTarget,
                            "add cidr: " + network_text(*network) + " to peer: " + std::to_string(t) +
                                ", my peer id: " + std::to_string(my_peer_id),
                            {});
    }
    // The table's copy is current when it was taken from this very entry write (and is still there).
    bool held = false;
    // If the table no longer has the entry, the callback does not run and `held` stays false, so
    // the record is copied again.
    if (parsed.copied_stamp == stamp)
      table.peer_infos.update(t, [&](const peer_rpc::RoutePeerInfo& r) { held = r.version() == info->version(); });
    if (!held) {
      table.peer_infos.insert(t, *info);
      parsed.copied_stamp = stamp;
    }
  }
  // Parses of peers that left the table go once they outnumber the table's peers by more than a few.
  if (table.parsed_proxy_cidrs.size() > current.size() + 16)
    std::erase_if(table.parsed_proxy_cidrs, [&](const auto& entry) { return entry.second.seen_in_rebuild != v; });
  // `info` points into the database, so the lock is released only after its last use.
  db_lock.unlock();
  table.cidr_peer_id_map.store(std::move(v4));
  table.cidr_v6_peer_id_map.store(std::move(v6));
  // A rebuild that was not the newest leaves an empty publication, so a later one has no inputs to
  // match and publishes in full.
  publication = newest ? RoutePublication{v, std::move(inputs), local_proxy_cidrs, std::move(warnings)} : RoutePublication{};
  if (velmora::log::enabled(Level::Trace, kRouteLogTarget))
    velmora::log::event(Level::Trace, kRouteLogTarget, "update peer cidr map",
                        {{"my_peer_id", std::to_string(my_peer_id)},
                         {"cidrs", table.cidr_peer_id_map.load()->debug()},
                         {"cidrs_v6", table.cidr_v6_peer_id_map.load()->debug()}});
}

std::optional<std::uint32_t> lookup_peer_id_by_ipv4(const RouteTable& table, const velmora::net::Ipv4Addr& addr,
                                                    const std::optional<velmora::net::Ipv4Inet>& own) {
  if (auto owner = table.ipv4_peer_id_map.get(addr.to_u32())) return owner->peer_id;
  if (own) {
    const std::uint32_t mask = own->prefix_len >= 32 ? 0 : (0xffffffffU >> own->prefix_len);
    if ((addr.to_u32() ^ own->address.to_u32()) <= mask) {
      velmora::log::event(Level::Trace, kRouteLogTarget, "ipv4 addr is in same network with us",
                          {{"ipv4_addr", velmora::net::to_string(velmora::net::Ipv4Inet{addr, 32})}});
      return std::nullopt;
    }
  }
  if (auto owner = table.cidr_peer_id_map.load()->longest_match(addr)) return owner->peer_id;
  velmora::log::event(Level::Debug, kRouteLogTarget, "no peer id for ipv4",
                      {{"ipv4_addr", velmora::net::to_string(velmora::net::Ipv4Inet{addr, 32})}});
  return std::nullopt;
}

// Uses the same order as the IPv4 lookup, with the own subnet compared bit by bit.
std::optional<std::uint32_t> lookup_peer_id_by_ipv6(const RouteTable& table, const velmora::net::Ipv6Addr& addr,
                                                    const std::optional<velmora::net::Ipv6Inet>& own) {
  if (auto owner = table.ipv6_peer_id_map.get(Ipv6Key{addr.octets})) return owner->peer_id;
  if (own) {
    const unsigned n = own->prefix_len;
    bool same = true;
    // Bits are counted from the top of the first octet: bit 10 is octet 1 under mask 0x20. The
    // limit of 128 keeps the index within the 16 octets, and a prefix length of 0 matches every
    // address.
    for (unsigned bit = 0; bit < std::min(n, 128U); ++bit) {
      const auto mask = static_cast<std::uint8_t>(0x80U >> (bit % 8));
      if ((addr.octets[bit / 8] & mask) != (own->address.octets[bit / 8] & mask)) {
        same = false;
        break;
      }
    }
    if (same) {
      velmora::log::event(Level::Trace, kRouteLogTarget, "ipv6 addr is in same network with us",
                          {{"ipv6_addr", velmora::net::to_string(velmora::net::Ipv6Inet{addr, 128})}});
      return std::nullopt;
    }
  }
  if (auto owner = table.cidr_v6_peer_id_map.load()->longest_match(addr)) return owner->peer_id;
  velmora::log::event(Level::Debug, kRouteLogTarget, "no peer id for ipv6",
                      {{"ipv6_addr", velmora::net::to_string(velmora::net::Ipv6Inet{addr, 128})}});
  return std::nullopt;
}

template <class Network, class Addr>
std::string PrefixMap<Network, Addr>::debug() const {
  std::string out = "{";
  for (const auto& [n, o] : entries_) {
    // `out` starts with the brace, so a size above 1 means an entry has already been written.
    if (out.size() > 1) out += ", ";
    out += velmora::net::to_string(n) + ": PeerIdVersion { peer_id: " + std::to_string(o.peer_id) +
           ", version: " + std::to_string(o.version) + " }";
  }
  return out + "}";
}
// The body of debug is defined in this source file, so both instantiations are made here for other
// units to link against.
template class PrefixMap<velmora::net::Ipv4Network, velmora::net::Ipv4Addr>;
template class PrefixMap<velmora::net::Ipv6Network, velmora::net::Ipv6Addr>;

// The maps are walked one after another without a common lock, so during a rebuild the text may
// mix old and new state. Records are shown by version only.
std::string RouteTable::debug() const {
  std::string hops;
  next_hop_map.for_each([&](const std::uint32_t& id, const NextHopInfo& n) {
    hops += (hops.empty() ? "" : ", ") + std::to_string(id) + ": " + n.debug();
  });
  std::string infos;
  peer_infos.for_each([&](const std::uint32_t& id, const peer_rpc::RoutePeerInfo& i) {
    infos += (infos.empty() ? "" : ", ") + std::to_string(id) + ": version " + std::to_string(i.version());
  });
  std::string v4;
  ipv4_peer_id_map.for_each([&](const std::uint32_t& a, const OwnerVersion& o) {
    const auto addr = velmora::net::Ipv4Addr::from_u32(a);
    v4 += (v4.empty() ? "" : ", ") + velmora::net::to_string(velmora::net::Ipv4Inet{addr, 32}) + ": " + std::to_string(o.peer_id);
  });
  std::string v6;
  ipv6_peer_id_map.for_each([&](const Ipv6Key& a, const OwnerVersion& o) {
    v6 += (v6.empty() ? "" : ", ") + velmora::net::to_string(velmora::net::Ipv6Inet{velmora::net::Ipv6Addr{a.octets}, 128}) + ": " +
          std::to_string(o.peer_id);
  });
  return "RouteTable { peer_infos: {" + infos + "}, next_hop_map: {" + hops + "}, ipv4_peer_id_map: {" + v4 +
         "}, ipv6_peer_id_map: {" + v6 + "}, cidr_peer_id_map: " + cidr_peer_id_map.load()->debug() +
         ", cidr_v6_peer_id_map: " + cidr_v6_peer_id_map.load()->debug() +
         ", next_hop_map_version: " + next_hop_map_version.debug() + " }";
}

}  // namespace tarnwick::peers
