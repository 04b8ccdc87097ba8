#pragma once
// The peer manager's traffic counters: per network, data and control traffic, sent and received, in total and per
// remote peer labelled with the peer's instance id.
//
// A packet counts as data when its type is a data type of the traffic counters (1, 11, 12, 16, 17, 18, 19), else
// as control. Packets to (or from) the node's own id are not counted. The per-peer counters of a peer are built
// once the route knows the peer's instance id; until then they are labelled "unknown" and the id is asked again,
// at most once per `kInstanceIdReaskInterval` for each peer (asking the route copies its whole record, too much
// for every packet of a peer whose record has no id), after which the entry is final. Entries leave a group when
// the peer is removed (remove_peer) or all at once (clear), which the peer manager's collector does; a full cache
// (`kMaxCachedPeers`) takes no further peer without an instance id.
//
// Threads: any task may count at once; the cache is sharded and its check-then-replace runs under the entry's
// shard lock; the resolver is asked with no lock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/sharded_map.hpp"
#include "velmora/base/flat_hash_map.hpp"

namespace tarnwick::peers {

// Turns a peer id into that peer's instance id (the 36-character hyphenated UUID text); none when the peer is
// unknown, has no instance id, or its id is all zeros. (The peer manager's traffic recorder takes the same kind.)
using InstanceIdResolver =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::uint32_t peer_id)>;

// The resolver over the node's route: the instance id of the peer's route record, which `lookup` asks the route for
// (none while no route is installed).
using PeerInfoLookup =
    std::function<boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>>(std::uint32_t peer_id)>;
InstanceIdResolver route_instance_id_resolver(PeerInfoLookup lookup);

// The instance id text of a route record: none without an `inst_id` or for the all-zero id.
std::optional<std::string> instance_id_of(const peer_rpc::RoutePeerInfo& info);

enum class TrafficDirection : std::uint8_t { Sent, Received };

// How long a peer's "no instance id" answer stands before the route is asked again.
inline constexpr velmora::async::Duration kInstanceIdReaskInterval = std::chrono::seconds(1);
// Entries of one group beyond which a peer without an instance id gets no entry of its own: its packets count on the
// "unknown" series and the route is asked at each. Without secure mode any neighbour may name any sender id, and
// such ids never become peers, so nothing else would ever remove their entries; peers the route knows by instance
// id are always taken.
inline constexpr std::size_t kMaxCachedPeers = 65536;

struct PeerTrafficCounters {
  bool resolved = false;  // built with the peer's real instance id
  stats::MetricCounter bytes;
  stats::MetricCounter packets;
  velmora::async::MonoTime next_ask{};  // while unresolved: the route is not asked again before this
};

// One of the four groups: totals labelled with the network name, per-peer counters labelled with the network name
// and "to_instance_id" (sent) or "from_instance_id" (received).
class TrafficMetricGroup {
 public:
  TrafficMetricGroup(stats::StatsManager& stats, velmora::async::Clock& clock, std::string network_name,
                     TrafficDirection direction, stats::MetricName bytes_total, stats::MetricName packets_total,
                     stats::MetricName bytes_metric, stats::MetricName packets_metric);

  // Counts `bytes` and `packets` (one packet, or a burst's) for `peer_id`, resolving its instance id through
  // `resolver` while unresolved (and its last "none" is older than the re-ask interval).
  boost::asio::awaitable<void> record(std::uint32_t peer_id, std::uint64_t bytes, const InstanceIdResolver& resolver,
                                      std::uint64_t packets = 1);
  // The same count, made here when it needs no question to the resolver (the peer's entry is final, or its last
  // "none" is younger than the re-ask interval): true once counted. False counts nothing; record() then does it.
  // A packet's path counts through this first, so that the common case starts no coroutine.
  bool record_now(std::uint32_t peer_id, std::uint64_t bytes, std::uint64_t packets = 1);
  void remove_peer(std::uint32_t peer_id);
  void clear();

  const std::string& network_name() const { return network_name_; }
  TrafficDirection direction() const { return direction_; }
  std::optional<PeerTrafficCounters> peer_counters(std::uint32_t peer_id) const { return peer_cache_.get(peer_id); }
  std::size_t cached_peers() const { return peer_cache_.len(); }

 private:
  PeerTrafficCounters build(const std::optional<std::string>& instance_id);

  std::string network_name_;
  stats::MetricCounter bytes_total_;
  stats::MetricCounter packets_total_;
  stats::StatsManager& stats_;
  velmora::async::Clock& clock_;
  // Every counted packet looks its peer up here: the entries sit in the table's own slots, so a look-up reads the
  // slot itself rather than a bucket and then a separately allocated node.
  velmora::async::ShardedMap<std::uint32_t, PeerTrafficCounters, std::hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                             velmora::FlatHashMap<std::uint32_t, PeerTrafficCounters>>
      peer_cache_;
  TrafficDirection direction_;
  stats::MetricName bytes_metric_;
  stats::MetricName packets_metric_;
};

class TrafficMetrics {
 public:
  // Groups for the network name of the context's configuration; the context keeps the statistics manager alive.
  TrafficMetrics(global_ctx::GlobalCtxPtr global_ctx, InstanceIdResolver instance_id_resolver,
                 std::uint32_t my_peer_id);

  // A packet of `packet_type` and `bytes` sent to `dst` (or `packets` of them, `bytes` together).
  boost::asio::awaitable<void> record_tx(std::uint32_t dst, std::uint8_t packet_type, std::uint64_t bytes,
                                         std::uint64_t packets = 1);
  // A packet of `packet_type` and `bytes` received from `src`.
  boost::asio::awaitable<void> record_rx(std::uint32_t src, std::uint8_t packet_type, std::uint64_t bytes);
  // The two counts made here when they need no question to the resolver (see TrafficMetricGroup::record_now): true
  // once counted (or not to be counted); false counts nothing, and record_tx/record_rx is then due.
  bool record_tx_now(std::uint32_t dst, std::uint8_t packet_type, std::uint64_t bytes, std::uint64_t packets = 1);
  bool record_rx_now(std::uint32_t src, std::uint8_t packet_type, std::uint64_t bytes);
  // The collector's two operations: a peer removed, and a lagged event subscription.
  void remove_peer(std::uint32_t peer_id);
  void clear();

  std::uint32_t my_peer_id() const { return my_peer_id_; }
  TrafficMetricGroup& tx_data() { return tx_data_; }
  TrafficMetricGroup& tx_control() { return tx_control_; }
  TrafficMetricGroup& rx_data() { return rx_data_; }
  TrafficMetricGroup& rx_control() { return rx_control_; }

 private:
  const global_ctx::GlobalCtxPtr global_ctx_;
  TrafficMetricGroup tx_data_;
  TrafficMetricGroup tx_control_;
  TrafficMetricGroup rx_data_;
  TrafficMetricGroup rx_control_;
  const InstanceIdResolver instance_id_resolver_;
  const std::uint32_t my_peer_id_;
};
using TrafficMetricsPtr = std::shared_ptr<TrafficMetrics>;

}  // namespace tarnwick::peers
