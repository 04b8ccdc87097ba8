#pragma once
// Per-network traffic counters: packets this owner sent and received, in total and per peer, the per-peer counters
// labelled with the peer's instance id ("unknown" until it is known; such a row is resolved again at the peer's
// next packet, a found id is final). Packets of the owner's own id are not counted.
//
// Groups, in order: data sent, control sent, data received, control received. Data are the types 1, 11, 12 and
// 16-19; every other type (10 included) is control.
//
// Threads: any task may record at once; the caches are sharded maps and nothing is locked across the resolver.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/stats/stats_manager.hpp"
#include "velmora/async/sharded_map.hpp"

namespace tarnwick::peers {

// Peer id -> instance id text (36-character UUID), none when unknown.
using InstanceIdResolver =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::uint32_t peer_id)>;

class TrafficRecorder {
 public:
  enum class Group : std::uint8_t { DataTx = 0, ControlTx = 1, DataRx = 2, ControlRx = 3 };

  TrafficRecorder(stats::StatsManager& stats, std::string network_name, std::uint32_t my_peer_id,
                  InstanceIdResolver resolver);

  boost::asio::awaitable<void> record_tx(std::uint32_t dst_peer_id, std::uint8_t packet_type, std::uint64_t bytes);
  boost::asio::awaitable<void> record_rx(std::uint32_t src_peer_id, std::uint8_t packet_type, std::uint64_t bytes);
  // Removes the peer's cached row from all four groups.
  void forget_peer(std::uint32_t peer_id);
  // Empties (and shrinks) the four caches.
  void forget_all();

  std::uint32_t my_peer_id() const { return my_peer_id_; }
  // Rows cached in a group (tests, diagnostics).
  std::size_t cached_peers(Group group) const;

 private:
  struct PeerCounters {
    bool resolved = false;
    std::shared_ptr<stats::MetricCounter> bytes;
    std::shared_ptr<stats::MetricCounter> packets;
  };
  struct GroupState {
    GroupState(stats::MetricCounter bytes, stats::MetricCounter packets, stats::MetricName bytes_name,
               stats::MetricName packets_name, bool is_sent)
        : bytes_total(std::move(bytes)), packets_total(std::move(packets)), bytes_metric(bytes_name),
          packets_metric(packets_name), sent(is_sent) {}
    stats::MetricCounter bytes_total;
    stats::MetricCounter packets_total;
    stats::MetricName bytes_metric;
    stats::MetricName packets_metric;
    bool sent;
    velmora::async::ShardedMap<std::uint32_t, PeerCounters> cache;
  };
  boost::asio::awaitable<void> record(GroupState& group, std::uint32_t peer_id, std::uint64_t bytes);
  PeerCounters build(const GroupState& group, const std::optional<std::string>& instance_id) const;

  stats::StatsManager& stats_;
  const std::string network_name_;
  const std::uint32_t my_peer_id_;
  InstanceIdResolver resolver_;
  std::unique_ptr<GroupState> groups_[4];
};
using TrafficRecorderPtr = std::shared_ptr<TrafficRecorder>;

}  // namespace tarnwick::peers
