/*
 * Counts a node's traffic by direction and by data or control type, as totals per network and as
 * counters per remote instance. Sends and receives pick one of four groups and hand over to a
 * shared coroutine, which adds to the totals and then to the peer's cached counters. Peers are
 * known by id but labelled by instance id, so the coroutine may wait on the resolver, and it asks
 * again on later packets until an id is known.
 */
#include "tarnwick/peers/traffic_recorder.hpp"

#include "tarnwick/tunnel/packet_def.hpp"

namespace tarnwick::peers {

using stats::MetricName;

namespace {

struct GroupNames {
  MetricName bytes_total, packets_total, bytes, packets;
  bool sent;
};

// The order is a contract: the send path indexes 0 for data and 1 for control, the receive path 2
// and 3, and cached_peers casts its enum straight to an index.
constexpr GroupNames kGroups[4] = {
    {MetricName::TrafficBytesTx, MetricName::TrafficPacketsTx, MetricName::TrafficBytesTxByInstance,
     MetricName::TrafficPacketsTxByInstance, true},
    {MetricName::TrafficControlBytesTx, MetricName::TrafficControlPacketsTx,
     MetricName::TrafficControlBytesTxByInstance, MetricName::TrafficControlPacketsTxByInstance, true},
    {MetricName::TrafficBytesRx, MetricName::TrafficPacketsRx, MetricName::TrafficBytesRxByInstance,
     MetricName::TrafficPacketsRxByInstance, false},
    {MetricName::TrafficControlBytesRx, MetricName::TrafficControlPacketsRx,
     MetricName::TrafficControlBytesRxByInstance, MetricName::TrafficControlPacketsRxByInstance, false},
};

}  // namespace

TrafficRecorder::TrafficRecorder(stats::StatsManager& stats, std::string network_name, std::uint32_t my_peer_id,
                                 InstanceIdResolver resolver)
    : stats_(stats), network_name_(std::move(network_name)), my_peer_id_(my_peer_id), resolver_(std::move(resolver)) {
  const auto labels = stats::LabelSet().with_label_type(stats::LabelType::network_name(network_name_));
  for (std::size_t i = 0; i < 4; ++i) {
    const GroupNames& g = kGroups[i];
    groups_[i] = std::make_unique<GroupState>(stats_.get_counter(g.bytes_total, labels),
                                              stats_.get_counter(g.packets_total, labels), g.bytes, g.packets,
                                              g.sent);
  }
}

// Without an instance id the counters carry the label "unknown" and stay marked unresolved, which
// makes record ask the resolver again.
TrafficRecorder::PeerCounters TrafficRecorder::build(const GroupState& group,
                                                     const std::optional<std::string>& instance_id) const {
  const std::string text = instance_id.value_or("unknown");
  auto labels = stats::LabelSet()
                    .with_label_type(stats::LabelType::network_name(network_name_))
                    .with_label_type(group.sent ? stats::LabelType::to_instance_id(text)
                                                : stats::LabelType::from_instance_id(text));
  PeerCounters out;
  out.resolved = instance_id.has_value();
  out.bytes = std::make_shared<stats::MetricCounter>(stats_.get_counter(group.bytes_metric, labels));
  out.packets = std::make_shared<stats::MetricCounter>(stats_.get_counter(group.packets_metric, labels));
  return out;
}

// Example: 100 bytes arrive while the id is unknown, then 50 once it resolves to "a". The total
// gains 150, "unknown" keeps its 100 and "a" gets 50; earlier counts are not moved.
boost::asio::awaitable<void> TrafficRecorder::record(GroupState& group, std::uint32_t peer_id, std::uint64_t bytes) {
  group.bytes_total.add(bytes);
  group.packets_total.inc();
  auto cached = group.cache.get(peer_id);
  if (cached && cached->resolved) {
    cached->bytes->add(bytes);
    cached->packets->inc();
    co_return;
  }
  std::optional<std::string> instance_id;
  if (resolver_) instance_id = co_await resolver_(peer_id);
  // Decide under the shard lock: an entry resolved meanwhile, or an unknown answer for an existing entry, stays.
  PeerCounters chosen;
  bool kept = group.cache.update(peer_id, [&](PeerCounters& entry) {
    if (instance_id && !entry.resolved) entry = build(group, instance_id);
    // The copy shares ownership of the counters, so they can be used after the lock is released
    // even if the entry is replaced or removed.
    chosen = entry;
  });
  if (!kept) {
    chosen = group.cache.get_or_insert_with(peer_id, [&] { return build(group, instance_id); });
  }
  chosen.bytes->add(bytes);
  chosen.packets->inc();
}

boost::asio::awaitable<void> TrafficRecorder::record_tx(std::uint32_t dst_peer_id, std::uint8_t packet_type,
                                                        std::uint64_t bytes) {
  // Packets to the node itself are left out of the totals too.
  if (dst_peer_id == my_peer_id_) co_return;
  auto& group = *groups_[tunnel::is_traffic_data_type(packet_type) ? 0 : 1];
  co_await record(group, dst_peer_id, bytes);
}

boost::asio::awaitable<void> TrafficRecorder::record_rx(std::uint32_t src_peer_id, std::uint8_t packet_type,
                                                        std::uint64_t bytes) {
  if (src_peer_id == my_peer_id_) co_return;
  auto& group = *groups_[tunnel::is_traffic_data_type(packet_type) ? 2 : 3];
  co_await record(group, src_peer_id, bytes);
}

// Drops the peer's cached instance mapping in every group, so its next packet resolves the id
// afresh; the network totals are untouched.
void TrafficRecorder::forget_peer(std::uint32_t peer_id) {
  for (auto& g : groups_) g->cache.remove(peer_id);
}

void TrafficRecorder::forget_all() {
  for (auto& g : groups_) {
    g->cache.clear();
    g->cache.shrink();
  }
}

std::size_t TrafficRecorder::cached_peers(Group group) const { return groups_[static_cast<int>(group)]->cache.len(); }

}  // namespace tarnwick::peers
