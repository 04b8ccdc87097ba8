#pragma once
// The records of the link-state route: versions, next hops, the two route tables with their address maps and
// prefix maps, and the synchronised link-state database. The operations that fill them live in
// peer_ospf_route_table.hpp (rebuilds, lookups) and peer_ospf_route_service.hpp (updates, trust, expiry).
//
// Threads: every map here is read and written from many tasks at once. Concurrent maps lock one shard at a time;
// the prefix maps are immutable once published and replaced whole by one atomic swap; the database's two ordered
// maps sit behind reader-writer locks, taken in the order peer_infos then conn_map.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarnwick/route/graph_algo.hpp"
#include "tarnwick/proto/descriptor_pool.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/net/ip_network.hpp"

namespace tarnwick::peers {

inline constexpr std::string_view kRouteLogTarget = "tarnwick::peers::peer_ospf_route";

// A 32-bit version counter shared by every copy of the record that holds it.
class AtomicVersion {
 public:
  AtomicVersion() : value_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}
  std::uint32_t get() const { return value_->load(); }
  void set(std::uint32_t v) { value_->store(v); }
  std::uint32_t inc() { return value_->fetch_add(1) + 1; }
  // Raises the counter to `v` when `v` is larger; returns the value held before.
  std::uint32_t set_if_larger(std::uint32_t v) {
    auto cur = value_->load();
    while (cur < v && !value_->compare_exchange_weak(cur, v)) {
    }
    return cur;
  }
  // AtomicVersion(7)
  std::string debug() const { return "AtomicVersion(" + std::to_string(get()) + ")"; }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> value_;
};

struct NextHopInfo {
  std::uint32_t next_hop_peer_id = 0;
  std::int32_t path_latency = 0;
  std::size_t path_len = 0;
  std::uint32_t version = 0;
  bool operator==(const NextHopInfo&) const = default;
  std::string debug() const;
};

struct OwnerVersion {  // the PeerIdVersion of an address owner
  std::uint32_t peer_id = 0;
  std::uint32_t version = 0;
  bool operator==(const OwnerVersion&) const = default;
};

struct Ipv6Key {
  std::array<std::uint8_t, 16> octets{};
  bool operator==(const Ipv6Key&) const = default;
};
struct Ipv6KeyHash {
  std::size_t operator()(const Ipv6Key& k) const {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, k.octets.data(), 8);
    std::memcpy(&b, k.octets.data() + 8, 8);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

// Networks of one family mapped to their owners, with longest-prefix lookup. Immutable once published. Looked up
// by exact match for every prefix length that occurs, from the longest length down.
template <class Network, class Addr>
class PrefixMap {
 public:
  // Sets or replaces the owner of exactly `network`.
  void set(const Network& network, OwnerVersion owner) { *slot(network, owner).first = owner; }
  // The owner of exactly `network`, stored as `owner` when there was none; whether it was just stored. The pointer
  // stays valid until the map is destroyed.
  std::pair<OwnerVersion*, bool> slot(const Network& network, OwnerVersion owner) {
    auto [it, fresh] = entries_.try_emplace(network, owner);
    if (fresh) {
      const std::uint8_t len = network.prefix_len();
      auto at = std::lower_bound(lengths_desc_.begin(), lengths_desc_.end(), len, std::greater<>());
      if (at == lengths_desc_.end() || *at != len) lengths_desc_.insert(at, len);
    }
    return {&it->second, fresh};
  }
  const OwnerVersion* get(const Network& network) const {
    auto it = entries_.find(network);
    return it == entries_.end() ? nullptr : &it->second;
  }
  // The owner of the longest network that contains `addr`.
  std::optional<OwnerVersion> longest_match(const Addr& addr) const {
    for (const auto l : lengths_desc_) {
      auto it = entries_.find(Network::containing(addr, l));
      if (it != entries_.end()) return it->second;
    }
    return std::nullopt;
  }
  const std::map<Network, OwnerVersion>& entries() const { return entries_; }
  std::string debug() const;

 private:
  std::map<Network, OwnerVersion> entries_;
  std::vector<std::uint8_t> lengths_desc_;  // the prefix lengths that occur, longest first
};
using Ipv4PrefixMap = PrefixMap<velmora::net::Ipv4Network, velmora::net::Ipv4Addr>;
using Ipv6PrefixMap = PrefixMap<velmora::net::Ipv6Network, velmora::net::Ipv6Addr>;

// An atomically replaceable shared pointer to an immutable value.
template <class T>
class SwapCell {
 public:
  SwapCell() : value_(std::make_shared<const T>()) {}
  std::shared_ptr<const T> load() const { return value_.load(); }
  void store(std::shared_ptr<const T> v) { value_.store(std::move(v)); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

using IpNetwork = std::variant<velmora::net::Ipv4Network, velmora::net::Ipv6Network>;

// The announced networks of one record write, parsed once: each text's network, or none when it does not parse; and
// which write of the record the table holds a copy of.
struct ParsedProxyCidrs {
  std::uint32_t record_version = 0;
  std::uint64_t record_stamp = 0;  // the database's entry stamp of the record parsed
  std::uint64_t copied_stamp = 0;  // the entry stamp of the record copy the table's peer_infos holds; 0: none known
  std::uint32_t seen_in_rebuild = 0;  // the last rebuild version that used it
  std::vector<std::optional<IpNetwork>> networks;  // in the record's order
};

// What one reachable peer's publication was made from: its next hop (without the rebuild stamp) and the version of
// its record.
struct PublishedPeer {
  std::uint32_t peer_id = 0;
  std::uint32_t next_hop_peer_id = 0;
  std::int32_t path_latency = 0;
  std::size_t path_len = 0;
  std::uint32_t record_version = 0;
  std::uint64_t record_stamp = 0;  // the record's entry stamp in the database (RecencyMap::entry_stamp)
  bool operator==(const PublishedPeer&) const = default;
};

// The inputs of a table's last full publication. A rebuild whose inputs equal them would publish the same owners,
// prefix maps and records again, so it leaves the table as it is (entries keep the stamp of that publication).
struct RoutePublication {
  std::uint32_t version = 0;  // the rebuild version that published; 0 before the first
  std::vector<PublishedPeer> peers;  // in the graph's node order
  std::vector<IpNetwork> local_proxy_cidrs;
  std::vector<std::string> warnings;  // logged again by every rebuild that leaves the table as it is
};

struct RouteTable {
  velmora::async::ShardedMap<std::uint32_t, peer_rpc::RoutePeerInfo> peer_infos;
  velmora::async::ShardedMap<std::uint32_t, NextHopInfo> next_hop_map;
  velmora::async::ShardedMap<std::uint32_t, OwnerVersion> ipv4_peer_id_map;  // address as a host-order number
  velmora::async::ShardedMap<Ipv6Key, OwnerVersion, Ipv6KeyHash> ipv6_peer_id_map;
  SwapCell<Ipv4PrefixMap> cidr_peer_id_map;
  SwapCell<Ipv6PrefixMap> cidr_v6_peer_id_map;
  AtomicVersion next_hop_map_version;
  // Rebuilds parse a record's networks only when its version changed (the database raises the version whenever it
  // changes a record). The mutex also makes one table's next-hop writes and publications one at a time.
  std::mutex parsed_proxy_cidrs_mutex;
  std::unordered_map<std::uint32_t, ParsedProxyCidrs> parsed_proxy_cidrs;
  RoutePublication publication;  // guarded by parsed_proxy_cidrs_mutex

  // The entry of `peer_id` when it is at least as new as the table's version.
  std::optional<NextHopInfo> valid_next_hop(std::uint32_t peer_id) const;
  std::string debug() const;
};

// An ordered map that keeps its most recently stored entries first.
//
// Every change gives the map, and the entry it writes, a new stamp drawn from one counter shared by all maps, so
// two equal stamps mean equal contents whatever wrote them: a reader can keep what it derived from the map (or from
// one entry) for as long as the stamp holds. The map hands out no writable access without restamping
// (find_mutable), so no writer can change it unseen.
template <class V>
class RecencyMap {
 public:
  using Entry = std::pair<std::uint32_t, V>;
  RecencyMap() = default;
  RecencyMap(const RecencyMap& other) : order_(other.order_), stamp_(other.stamp_) { reindex(other); }
  RecencyMap& operator=(const RecencyMap& other) {
    if (this != &other) {
      order_ = other.order_;
      reindex(other);
      stamp_ = other.stamp_;
    }
    return *this;
  }
  // A moved list keeps its nodes, so the index stays good; the emptied source counts as changed.
  RecencyMap(RecencyMap&& other) noexcept
      : order_(std::move(other.order_)), index_(std::move(other.index_)), stamp_(other.stamp_) {
    other.clear();
  }
  RecencyMap& operator=(RecencyMap&& other) noexcept {
    if (this != &other) {
      order_ = std::move(other.order_);
      index_ = std::move(other.index_);
      stamp_ = other.stamp_;
      other.clear();
    }
    return *this;
  }

  // Stores `value` under `key` at the head, returning what was stored before.
  std::optional<V> insert(std::uint32_t key, V value) {
    std::optional<V> old;
    auto [it, fresh] = index_.try_emplace(key);
    if (!fresh) {
      old = std::move(it->second.at->second);
      order_.erase(it->second.at);
    }
    order_.emplace_front(key, std::move(value));
    it->second.at = order_.begin();
    it->second.stamp = restamp();
    return old;
  }
  const V* find(std::uint32_t key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second.at->second;
  }
  // For changing a stored value in place, before the lock that guards the map is released: the map and the entry
  // count as changed whether or not the caller writes.
  V* find_mutable(std::uint32_t key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    it->second.stamp = restamp();
    return &it->second.at->second;
  }
  bool erase(std::uint32_t key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second.at);
    index_.erase(it);
    restamp();
    return true;
  }
  void clear() {
    order_.clear();
    index_.clear();
    restamp();
  }
  std::size_t size() const { return order_.size(); }
  auto begin() const { return order_.begin(); }
  auto end() const { return order_.end(); }
  // Changes with every write; 0 only for a map never written.
  std::uint64_t stamp() const { return stamp_; }
  // The stamp of the write that last stored or touched `key`'s entry; 0 when there is none.
  std::uint64_t entry_stamp(std::uint32_t key) const {
    auto it = index_.find(key);
    return it == index_.end() ? 0 : it->second.stamp;
  }

 private:
  struct Slot {
    typename std::list<Entry>::iterator at;
    std::uint64_t stamp = 0;
  };
  std::uint64_t restamp() {
    static std::atomic<std::uint64_t> counter{0};
    stamp_ = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return stamp_;
  }
  void reindex(const RecencyMap& other) {
    index_.clear();
    for (auto it = order_.begin(); it != order_.end(); ++it) index_[it->first] = Slot{it, other.entry_stamp(it->first)};
  }

  std::list<Entry> order_;
  std::unordered_map<std::uint32_t, Slot> index_;
  std::uint64_t stamp_ = 0;
};

struct RouteConnInfo {
  std::set<std::uint32_t> connected_peers;
  std::uint32_t version = 0;
  std::chrono::system_clock::time_point last_update{};
  std::string debug() const;
};

struct ForeignNetworkKey {
  std::uint32_t peer_id = 0;
  std::string network_name;
  bool operator==(const ForeignNetworkKey&) const = default;
  auto operator<=>(const ForeignNetworkKey&) const = default;
  static ForeignNetworkKey of(const peer_rpc::ForeignNetworkRouteInfoKey& key) {
    return {key.peer_id(), key.network_name()};
  }
  peer_rpc::ForeignNetworkRouteInfoKey message() const {
    peer_rpc::ForeignNetworkRouteInfoKey k;
    k.set_peer_id(peer_id);
    k.set_network_name(network_name);
    return k;
  }
};
struct ForeignNetworkKeyHash {
  std::size_t operator()(const ForeignNetworkKey& k) const {
    return std::hash<std::string>{}(k.network_name) ^ (std::hash<std::uint32_t>{}(k.peer_id) * 31);
  }
};

// What a graph reading took from the database apart from the link costs, kept while neither map's stamp moves:
// the costs come from the calculator on every reading, everything else only from the two maps.
struct RouteGraphShape {
  bool read = false;
  std::uint32_t my_peer_id = 0;
  std::uint64_t peer_infos_stamp = 0;
  std::uint64_t conn_map_stamp = 0;  // meaningful when `start` is set (the links are read only then)
  PeerGraph graph;                   // every edge's weight 0
  std::optional<std::uint32_t> start;
  std::vector<IpNetwork> local_proxy_cidrs;
  std::vector<std::uint32_t> record_versions;  // by node index
  std::vector<std::uint64_t> record_stamps;    // by node index
  std::vector<bool> avoids_relay;              // by node index
};

using GroupProofs = std::map<std::string, std::string>;  // group name -> proof bytes (empty: not proof-verified)
using GroupNames = std::shared_ptr<const std::vector<std::string>>;

// The link-state database.
struct SyncedRouteInfo {
  // Each peer's record exactly as received (unknown fields kept), for passing on unchanged.
  velmora::async::ShardedMap<std::uint32_t, std::shared_ptr<const proto::DynamicMessage>> raw_peer_infos;
  velmora::async::ShardedMap<ForeignNetworkKey, peer_rpc::ForeignNetworkRouteInfoEntry, ForeignNetworkKeyHash>
      foreign_network;
  velmora::async::ShardedMap<std::uint32_t, GroupProofs> group_trust_map;
  velmora::async::ShardedMap<std::uint32_t, GroupNames> peer_group_names;
  velmora::async::ShardedMap<std::string, peer_rpc::TrustedCredentialPubkey> trusted_credentials;
  velmora::async::ShardedMap<std::string, std::uint32_t> credential_holders;
  AtomicVersion version;

  mutable std::shared_mutex peer_infos_mutex;  // guards peer_infos
  RecencyMap<peer_rpc::RoutePeerInfo> peer_infos;
  mutable std::shared_mutex conn_map_mutex;  // guards conn_map
  RecencyMap<RouteConnInfo> conn_map;
  // The last graph reading's shape (read_route_graph), for the next reading while both maps keep their stamps.
  mutable SwapCell<RouteGraphShape> graph_shape;

  // The stored version of a peer's record, 0 when none.
  std::uint32_t peer_info_version(std::uint32_t peer_id) const;
  std::optional<peer_rpc::RoutePeerInfo> get_peer_info(std::uint32_t peer_id) const;
  // Replaces the group trust of a peer; an empty map removes it.
  void set_group_trust(std::uint32_t peer_id, const GroupProofs& groups);
  // Removes every record of the given peers and raises the version once.
  void remove_peers(const std::set<std::uint32_t>& peers);
  std::string debug() const;
};

// The session of a direct neighbour remembers which versions the neighbour already holds.
struct VersionAndTouchTime {
  std::shared_ptr<std::atomic<std::uint32_t>> version = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> touch_time = std::make_shared<std::atomic<std::int64_t>>(0);  // mono ns
};

}  // namespace tarnwick::peers
