// Named first: it refers to the protocol's `common` package from inside the node's namespace.
#include "tarnwick/proto/conversions.hpp"

#include "tarnwick/peers/traffic_metrics.hpp"

#include <algorithm>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/tunnel/packet_def.hpp"

namespace tarnwick::peers {

std::optional<std::string> instance_id_of(const peer_rpc::RoutePeerInfo& info) {
  if (!info.has_inst_id()) return std::nullopt;
  common::Uuid id{proto::to_uuid(info.inst_id())};
  // An id of sixteen zero bytes is treated like a missing one, so it does not become a label of
  // its own.
  if (std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return common::to_string(id);
}

InstanceIdResolver route_instance_id_resolver(PeerInfoLookup lookup) {
  return [lookup = std::move(lookup)](std::uint32_t peer_id) -> boost::asio::awaitable<std::optional<std::string>> {
    // The inner lambda captures nothing and receives the lookup and the id by value. Parameters
    // are copied into the coroutine frame, whereas captures would stay in the closure and dangle
    // if the resolver were destroyed during the wait.
    return [](PeerInfoLookup ask, std::uint32_t id) -> boost::asio::awaitable<std::optional<std::string>> {
      if (!ask) co_return std::nullopt;
      auto info = co_await ask(id);
      if (!info) co_return std::nullopt;
      co_return instance_id_of(*info);
    }(lookup, peer_id);
  };
}

// The labels read the member network_name_, as the parameter has been moved from. Members are
// initialised in declaration order, so network_name_ has to stay declared before both totals.
TrafficMetricGroup::TrafficMetricGroup(stats::StatsManager& stats, velmora::async::Clock& clock,
                                       std::string network_name, TrafficDirection direction,
                                       stats::MetricName bytes_total, stats::MetricName packets_total,
                                       stats::MetricName bytes_metric, stats::MetricName packets_metric)
    : network_name_(std::move(network_name)),
      bytes_total_(stats.get_counter(bytes_total,
                                     stats::LabelSet().with_label_type(stats::LabelType::network_name(network_name_)))),
      packets_total_(stats.get_counter(
          packets_total, stats::LabelSet().with_label_type(stats::LabelType::network_name(network_name_)))),
      stats_(stats), clock_(clock), direction_(direction), bytes_metric_(bytes_metric), packets_metric_(packets_metric) {}

// Without an id the counters carry the label "unknown" and are marked unresolved, which makes
// record_now check next_ask.
PeerTrafficCounters TrafficMetricGroup::build(const std::optional<std::string>& instance_id) {
  const std::string id = instance_id.value_or("unknown");
  auto labels = stats::LabelSet()
                    .with_label_type(stats::LabelType::network_name(network_name_))
                    .with_label_type(direction_ == TrafficDirection::Sent ? stats::LabelType::to_instance_id(id)
                                                                          : stats::LabelType::from_instance_id(id));
  return PeerTrafficCounters{instance_id.has_value(), stats_.get_counter(bytes_metric_, labels),
                             stats_.get_counter(packets_metric_, labels)};
}

[[gnu::hot]] bool TrafficMetricGroup::record_now(std::uint32_t peer_id, std::uint64_t bytes, std::uint64_t packets) {
  bool counted = false;
  // One coarse reading stamps the packet's four counters. The precise clock is read only for a peer still without
  // an instance id, against its re-ask time.
  const stats::Stamp at = bytes_total_.stamp();
  peer_cache_.update(peer_id, [&](PeerTrafficCounters& entry) {
    // An unresolved entry with next_ask at 100 is counted here at 99; at 100 it is left alone, and
    // the false result sends the caller to record(), which asks again. `counted` is needed because
    // the entry exists in both cases.
    if (!entry.resolved && clock_.now() >= entry.next_ask) return;
    entry.bytes.add(bytes, at);
    entry.packets.add(packets, at);
    counted = true;
  });
  if (!counted) return false;
  // The totals come after the peer's entry, so a refusal leaves them untouched and record() can
  // add the packet without counting it twice.
  bytes_total_.add(bytes, at);
  packets_total_.add(packets, at);
  return true;
}

boost::asio::awaitable<void> TrafficMetricGroup::record(std::uint32_t peer_id, std::uint64_t bytes,
                                                        const InstanceIdResolver& resolver, std::uint64_t packets) {
  if (record_now(peer_id, bytes, packets)) co_return;
  // Added before the wait below, so a slow resolver does not hold back the totals.
  bytes_total_.add(bytes);
  packets_total_.add(packets);

  // Asked without any lock: two first packets may both ask, and the first resolved entry stays.
  std::optional<std::string> instance_id;
  // The cache may change while this is suspended: another packet may insert or resolve the peer,
  // or the peer may be removed. The entry is therefore looked up anew afterwards.
  if (resolver) instance_id = co_await resolver(peer_id);
  std::optional<PeerTrafficCounters> fresh;
  if (instance_id) fresh = build(instance_id);
  // Read after the answer, so the interval runs from the end of the wait and not from its start.
  const auto next_ask = clock_.now() + kInstanceIdReaskInterval;
  bool done = peer_cache_.update(peer_id, [&](PeerTrafficCounters& entry) {
    // An unresolved entry switches to the labelled counters before this packet is added; what was
    // counted earlier stays under "unknown".
    if (!entry.resolved && fresh) entry = *fresh;
    // max keeps a packet whose wait ended earlier from pulling back a later re-ask time.
    if (!entry.resolved) entry.next_ask = std::max(entry.next_ask, next_ask);
    entry.bytes.add(bytes);
    entry.packets.add(packets);
  });
  if (done) co_return;
  if (!fresh) {
    fresh = build(std::nullopt);
    fresh->next_ask = next_ask;
    // At the limit, a peer without an id is counted as "unknown" but not cached, so its next
    // packet takes this path again. Peers with a known id are not held to this check.
    if (peer_cache_.len() >= kMaxCachedPeers) {
      fresh->bytes.add(bytes);
      fresh->packets.add(packets);
      co_return;
    }
  }
  // Inserted only when still missing; an entry another packet made meanwhile is kept and counted.
  PeerTrafficCounters kept = peer_cache_.get_or_insert_with(peer_id, [&] { return *fresh; });
  // `kept` may be an entry made by another packet, in which case this one is counted under that
  // entry's labels and `fresh` is discarded.
  kept.bytes.add(bytes);
  kept.packets.add(packets);
}

// Only the cached entry goes; the network totals keep their counts. The peer's next packet misses
// the cache and asks for the id again.
void TrafficMetricGroup::remove_peer(std::uint32_t peer_id) { peer_cache_.remove(peer_id); }

void TrafficMetricGroup::clear() { peer_cache_.clear(); }

namespace {

std::string network_name_of(const global_ctx::GlobalCtx& ctx) {
  return ctx.config().get_network_identity().network_name;
}

}  // namespace

// The four groups are built from the member global_ctx_, since the parameter is empty after the
// move, so global_ctx_ must remain declared ahead of them.
TrafficMetrics::TrafficMetrics(global_ctx::GlobalCtxPtr global_ctx, InstanceIdResolver instance_id_resolver,
                               std::uint32_t my_peer_id)
    : global_ctx_(std::move(global_ctx)),
      tx_data_(global_ctx_->stats(), global_ctx_->clock(), network_name_of(*global_ctx_), TrafficDirection::Sent,
               stats::MetricName::TrafficBytesTx, stats::MetricName::TrafficPacketsTx,
               stats::MetricName::TrafficBytesTxByInstance, stats::MetricName::TrafficPacketsTxByInstance),
      tx_control_(global_ctx_->stats(), global_ctx_->clock(), network_name_of(*global_ctx_), TrafficDirection::Sent,
                  stats::MetricName::TrafficControlBytesTx, stats::MetricName::TrafficControlPacketsTx,
                  stats::MetricName::TrafficControlBytesTxByInstance,
                  stats::MetricName::TrafficControlPacketsTxByInstance),
      rx_data_(global_ctx_->stats(), global_ctx_->clock(), network_name_of(*global_ctx_), TrafficDirection::Received,
               stats::MetricName::TrafficBytesRx, stats::MetricName::TrafficPacketsRx,
               stats::MetricName::TrafficBytesRxByInstance, stats::MetricName::TrafficPacketsRxByInstance),
      rx_control_(global_ctx_->stats(), global_ctx_->clock(), network_name_of(*global_ctx_), TrafficDirection::Received,
                  stats::MetricName::TrafficControlBytesRx, stats::MetricName::TrafficControlPacketsRx,
                  stats::MetricName::TrafficControlBytesRxByInstance,
                  stats::MetricName::TrafficControlPacketsRxByInstance),
      instance_id_resolver_(std::move(instance_id_resolver)), my_peer_id_(my_peer_id) {}

boost::asio::awaitable<void> TrafficMetrics::record_tx(std::uint32_t dst, std::uint8_t packet_type,
                                                       std::uint64_t bytes, std::uint64_t packets) {
  // Packets addressed to this node itself are left out of the totals as well as the per-peer
  // counters.
  if (dst == my_peer_id_) co_return;
  TrafficMetricGroup& group = tunnel::is_traffic_data_type(packet_type) ? tx_data_ : tx_control_;
  // The resolver is passed by reference and the group is used again after the wait, so this object
  // must outlive every pending call.
  co_await group.record(dst, bytes, instance_id_resolver_, packets);
}

boost::asio::awaitable<void> TrafficMetrics::record_rx(std::uint32_t src, std::uint8_t packet_type,
                                                       std::uint64_t bytes) {
  if (src == my_peer_id_) co_return;
  TrafficMetricGroup& group = tunnel::is_traffic_data_type(packet_type) ? rx_data_ : rx_control_;
  co_await group.record(src, bytes, instance_id_resolver_);
}

[[gnu::hot]] bool TrafficMetrics::record_tx_now(std::uint32_t dst, std::uint8_t packet_type, std::uint64_t bytes,
                                   std::uint64_t packets) {
  // True means that nothing is left to do, so a packet to this node does not send the caller into
  // the coroutine.
  if (dst == my_peer_id_) return true;
  return (tunnel::is_traffic_data_type(packet_type) ? tx_data_ : tx_control_).record_now(dst, bytes, packets);
}

// Works like record_tx_now for the sender's id, with the packet count left at its default.
[[gnu::hot]] bool TrafficMetrics::record_rx_now(std::uint32_t src, std::uint8_t packet_type, std::uint64_t bytes) {
  if (src == my_peer_id_) return true;
  return (tunnel::is_traffic_data_type(packet_type) ? rx_data_ : rx_control_).record_now(src, bytes);
}

void TrafficMetrics::remove_peer(std::uint32_t peer_id) {
  // A peer may be cached in any of the four groups, depending on the directions and packet types
  // seen so far.
  for (TrafficMetricGroup* group : {&tx_data_, &tx_control_, &rx_data_, &rx_control_}) group->remove_peer(peer_id);
}

void TrafficMetrics::clear() {
  // Empties the per-peer caches only; the totals go on counting from where they are.
  for (TrafficMetricGroup* group : {&tx_data_, &tx_control_, &rx_data_, &rx_control_}) group->clear();
}

}  // namespace tarnwick::peers
