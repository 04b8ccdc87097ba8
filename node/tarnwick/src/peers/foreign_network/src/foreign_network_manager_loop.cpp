// The proto conversions first: their unqualified protocol names must not meet tarnwick::common.
#include "tarnwick/proto/conversions.hpp"

#include <algorithm>
#include <cstring>

#include "foreign_network_manager_internal.hpp"
#include "tarnwick/common/uuid.hpp"
#include "tarnwick/peers/peer_manager_rpc_transport.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::foreign_network {

namespace {

constexpr std::string_view kTarget = "tarnwick::peers::foreign_network_manager";
using velmora::log::Level;
using tunnel::PacketType;

bool is_rpc(std::uint8_t t) { return tunnel::is_one_of(t, {PacketType::TaRpc, PacketType::RpcReq, PacketType::RpcResp}); }
bool is_relay_handshake(std::uint8_t t) {
  return tunnel::is_one_of(t, {PacketType::RelayHandshake, PacketType::RelayHandshakeAck});
}
// The data-plane types (those of the send path and ForeignNetworkPacket) and the data types the counters count.
bool is_relayable_data(std::uint8_t t) { return tunnel::is_data_plane_type(t); }
bool is_counted_data(std::uint8_t t) { return tunnel::is_traffic_data_type(t); }

void count(global_ctx::GlobalCtx& ctx, stats::MetricName metric, const std::string& network, std::uint64_t n) {
  ctx.stats().get_counter(metric, stats::LabelSet().with_label_type(stats::LabelType::network_name(network))).add(n);
}

CommonResult<void> failure(std::string text) {
  return velmora::err(common::CommonError(common::CommonError::DynamicError{common::Error::from_text(std::move(text))}));
}

}  // namespace

tunnel::ZCPacket packet_of_inner(std::span<const std::uint8_t> bytes) {
  auto packet = tunnel::ZCPacket::new_nic(bytes.size() >= tunnel::kPeerManagerHeaderSize
                                              ? bytes.size() - tunnel::kPeerManagerHeaderSize
                                              : 0);
  auto out = packet.bytes().subspan(tunnel::head_room(packet.kind()));
  std::memcpy(out.data(), bytes.data(), std::min(out.size(), bytes.size()));
  return packet;
}

boost::asio::awaitable<CommonResult<void>> send_through_gateway(peers::PeerMap& map, tunnel::ZCPacket packet,
                                                                std::uint32_t dst_peer_id) {
  auto gateway = co_await map.get_gateway_peer_id(dst_peer_id, peers::NextHopPolicy::LeastHop);
  if (!gateway) co_return failure("peer map sengmsg no gateway for dst_peer_id: " + std::to_string(dst_peer_id));
  co_return co_await map.send_msg_directly(std::move(packet), *gateway);
}

// ---- RPC transport

ForeignNetworkRpcTransport::~ForeignNetworkRpcTransport() {
  VELMORA_LOG_DEBUG(kTarget, "drop rpc transport for foreign network manager, my_peer_id: {}", my_peer_id_);
}

boost::asio::awaitable<velmora::Result<void, common::CommonError>> ForeignNetworkRpcTransport::send(
    tunnel::ZCPacket packet, std::uint32_t dst_peer_id) {
  VELMORA_LOG_DEBUG(kTarget, "foreign network manager send rpc to peer: {}", dst_peer_id);
  auto map = peer_map_.lock();
  if (!map) co_return failure("peer map is gone");
  if (dst_peer_id != my_peer_id_ && !map->has_peer(dst_peer_id) && behind_other_node_) {
    const bool beyond = co_await behind_other_node_(dst_peer_id);
    // Handed to the entry's packet loop (a send to this node's own id there), which carries it to that node.
    if (beyond) co_return co_await map->send_msg_directly(std::move(packet), my_peer_id_);
  }
  co_return co_await map->send_msg_directly(std::move(packet), dst_peer_id);
}

boost::asio::awaitable<velmora::Result<tunnel::ZCPacket, common::CommonError>> ForeignNetworkRpcTransport::recv() {
  auto guard = co_await recv_lock_.lock();
  auto packet = co_await rx_.recv();
  if (!packet) co_return velmora::err(common::CommonError(common::CommonError::Unknown{}));
  VELMORA_LOG_TRACE(kTarget, "recv rpc packet in foreign network manager rpc transport");
  co_return std::move(packet).value();
}

boost::asio::awaitable<std::optional<std::string>> lookup_peer_instance_id(std::weak_ptr<peers::PeerMap> peer_map,
                                                                          std::uint32_t peer_id) {
  auto map = peer_map.lock();
  if (!map) co_return std::nullopt;
  auto info = co_await map->get_route_peer_info(peer_id);
  if (!info || !info->has_inst_id()) co_return std::nullopt;
  const common::Uuid uuid{proto::to_uuid(info->inst_id())};
  if (uuid == common::Uuid{}) co_return std::nullopt;
  co_return common::to_string(uuid);
}

boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> route_peer_info_of(std::weak_ptr<peers::PeerMap> peer_map,
                                                                                 std::uint32_t peer_id) {
  auto map = peer_map.lock();
  if (!map) co_return std::nullopt;
  co_return co_await map->get_route_peer_info(peer_id);
}

boost::asio::awaitable<void> evict_relay_sessions(std::shared_ptr<peers::RelayPeerMap> relay,
                                                  velmora::async::Clock& clock) {
  for (;;) {
    relay->evict_stale_sessions();
    co_await clock.sleep_for(kRelayEvictionInterval);
  }
}

boost::asio::awaitable<std::vector<std::uint32_t>> other_public_nodes(std::weak_ptr<ForeignNetworkManager> manager,
                                                                     const config::NetworkIdentity& network) {
  std::weak_ptr<peers::PeerMap> own;
  if (auto owner = manager.lock()) {
    if (auto pm = owner->peer_manager()) own = pm->get_peer_map();
  }
  co_return co_await peers::make_foreign_network_owner_lookup(own)(network);
}

boost::asio::awaitable<bool> peer_behind_other_node(std::weak_ptr<ForeignNetworkManager> manager,
                                                    std::weak_ptr<peers::PeerMap> peer_map, std::string network_name,
                                                    std::uint32_t peer_id) {
  auto owner = manager.lock();
  auto pm = owner ? owner->peer_manager() : nullptr;
  owner.reset();
  if (pm) {
    auto node = co_await pm->get_route()->get_my_peer_id_in_foreign_network(network_name, peer_id);
    if (node) co_return true;
  }
  auto map = peer_map.lock();
  if (!map) co_return false;
  auto gateway = co_await map->get_gateway_peer_id(peer_id, peers::NextHopPolicy::LeastHop);
  co_return gateway.has_value() && !map->has_peer(*gateway);
}

boost::asio::awaitable<void> follow_other_public_nodes(std::weak_ptr<ForeignNetworkEntry> weak,
                                                       std::weak_ptr<ForeignNetworkManager> manager,
                                                       velmora::async::Clock& clock) {
  std::optional<std::vector<std::uint32_t>> seen;
  for (;;) {
    peers::NetworkRoutePtr route;
    config::NetworkIdentity network;
    {
      auto entry = weak.lock();
      if (!entry) co_return;
      route = entry->route;
      network = entry->network;
    }
    bool node_alive = false;
    if (auto owner = manager.lock()) node_alive = owner->peer_manager() != nullptr;
    if (route && node_alive) {
      auto nodes = co_await other_public_nodes(manager, network);
      std::sort(nodes.begin(), nodes.end());
      if (!seen || *seen != nodes) route->peer_list_changed();
      seen = std::move(nodes);
    }
    route.reset();
    co_await clock.sleep_for(std::chrono::seconds(1));
  }
}

// ---- peer center access and route interface

boost::asio::awaitable<peer_rpc::PeerInfoForGlobalMap> ForeignEntryPeerAccess::list_direct_peers() {
  peer_rpc::PeerInfoForGlobalMap out;
  for (auto peer_id : peer_map_->list_peers()) peer_center::add_direct_peer(out, peer_id, peer_map_->list_peer_conns(peer_id));
  co_return out;
}

boost::asio::awaitable<std::vector<std::uint32_t>> ForeignNetworkRouteInterface::list_peers() {
  auto map = peer_map_.lock();
  if (!map) co_return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> peers = co_await other_public_nodes(manager_, network_);
  for (auto id : map->list_connected_peers()) peers.push_back(id);
  std::erase(peers, my_peer_id_);
  co_return peers;
}

boost::asio::awaitable<void> ForeignNetworkRouteInterface::close_peer(std::uint32_t peer_id) {
  if (auto map = peer_map_.lock()) map->close_peer(peer_id);
  co_return;
}

boost::asio::awaitable<std::optional<std::string>> ForeignNetworkRouteInterface::get_peer_public_key(
    std::uint32_t peer_id) {
  auto map = peer_map_.lock();
  if (!map) co_return std::nullopt;
  auto peer = map->get_peer(peer_id);
  if (!peer) co_return std::nullopt;
  co_return peer->public_key();
}

boost::asio::awaitable<std::int32_t> ForeignNetworkRouteInterface::get_peer_identity_type(std::uint32_t peer_id) {
  auto map = peer_map_.lock();
  if (!map) co_return -1;
  auto peer = map->get_peer(peer_id);
  if (!peer) co_return -1;
  co_return peer->identity_type();
}

// ---- packet loop

boost::asio::awaitable<void> run_packet_loop(std::weak_ptr<ForeignNetworkEntry> weak,
                                             std::weak_ptr<ForeignNetworkManager> manager) {
  struct Counters {
    stats::MetricCounter self_rx_bytes, rx_packets, forwarded_bytes, forwarded_packets, control_bytes, control_packets;
  };
  std::optional<Counters> counters;
  velmora::async::Receiver<tunnel::ZCPacket> packets = [&] {
    auto entry = weak.lock();
    auto rx = std::move(*entry->packet_recv);
    entry->packet_recv.reset();
    // The loop's six counters, looked up once.
    auto& stats = entry->node_ctx->stats();
    auto labels = [&] {
      return stats::LabelSet().with_label_type(stats::LabelType::network_name(entry->network.network_name));
    };
    counters.emplace(Counters{stats.get_counter(stats::MetricName::TrafficBytesSelfRx, labels()),
                              stats.get_counter(stats::MetricName::TrafficPacketsRx, labels()),
                              stats.get_counter(stats::MetricName::TrafficBytesForwarded, labels()),
                              stats.get_counter(stats::MetricName::TrafficPacketsForwarded, labels()),
                              stats.get_counter(stats::MetricName::TrafficControlBytesForwarded, labels()),
                              stats.get_counter(stats::MetricName::TrafficControlPacketsForwarded, labels())});
    return rx;
  }();
  for (;;) {
    auto received = co_await packets.recv();
    if (!received) co_return;  // "recv_packet_from_chan failed": the entry is going
    auto entry = weak.lock();
    if (!entry) co_return;
    tunnel::ZCPacket packet = std::move(received).value();
    auto header = packet.peer_manager_header();
    if (!header) {
      entry->drops->add(ForeignDrop::TooShort);
      VELMORA_LOG_WARN(kTarget, "invalid packet, skip");
      continue;
    }
    if (velmora::log::level_enabled(Level::Trace)) {
      velmora::log::event(Level::Trace, kTarget, "recv packet in foreign network manager",
                          {{"hdr", tunnel::debug_string(*header)}});
    }
    const std::string& network = entry->network.network_name;
    const bool to_me = header->to_peer_id == entry->my_peer_id;
    const bool from_me = header->from_peer_id == entry->my_peer_id;
    const std::uint64_t size = packet.size();
    if (to_me && !from_me) co_await entry->traffic->record_rx(header->from_peer_id, header->packet_type, size);

    if (to_me) {
      if (is_relay_handshake(header->packet_type)) {
        (void)co_await entry->relay->handle_handshake_as_responder(std::move(packet));
        continue;
      }
      if ((header->flags & tunnel::FLAG_ENCRYPTED) != 0 && entry->relay->secure_mode_enabled()) {
        auto opened = entry->relay->decrypt_relay_packet(packet);
        if (!opened) {
          entry->drops->add(ForeignDrop::NoSecureSession);
          velmora::log::event(Level::Error, kTarget, "secure decrypt failed", {{"e", opened.error().message()}});
          continue;
        }
        if (!opened.value()) {
          entry->drops->add(ForeignDrop::NoSecureSession);
          VELMORA_LOG_ERROR(kTarget, "secure session not found");
          continue;
        }
        header = packet.peer_manager_header();
        if (!header) continue;
      }
      if (is_rpc(header->packet_type)) {
        counters->self_rx_bytes.add(size);
        counters->rx_packets.add(1);
        // Bounded: a peer that floods RPC loses packets here instead of growing the queue or stalling the loop.
        if (!entry->rpc_sender->try_send(std::move(packet))) entry->drops->add(ForeignDrop::RpcChannelFull);
        continue;
      }
      // Its fields are built only when the line is wanted: this runs for every such packet.
      if (velmora::log::level_enabled(Level::Trace)) {
        velmora::log::event(Level::Trace, kTarget, "ignore packet in foreign network",
                            {{"packet_type", std::to_string(header->packet_type)}, {"len", std::to_string(header->len)},
                             {"from_peer_id", std::to_string(header->from_peer_id)},
                             {"to_peer_id", std::to_string(header->to_peer_id)}});
      }
      continue;
    }

    if (is_relayable_data(header->packet_type)) {
      const bool node_off = entry->node_ctx->get_flags().disable_relay_data();
      if (!entry->relay_data || node_off) {
        entry->drops->add(ForeignDrop::RelayDataOff);
        if (velmora::log::level_enabled(Level::Debug)) {
          velmora::log::event(Level::Debug, kTarget, "drop foreign network relay data",
                              {{"from_peer_id", std::to_string(header->from_peer_id)},
                               {"to_peer_id", std::to_string(header->to_peer_id)},
                               {"packet_type", std::to_string(header->packet_type)},
                               {"disable_relay_data", node_off ? "true" : "false"}});
        }
        continue;
      }
      if (entry->relay_limiter && !entry->relay_limiter->try_take(header->len)) {
        entry->drops->add(ForeignDrop::RelayLimited);
        continue;
      }
    }
    if (is_counted_data(header->packet_type)) {
      counters->forwarded_bytes.add(size);
      counters->forwarded_packets.add(1);
    } else {
      counters->control_bytes.add(size);
      counters->control_packets.add(1);
    }

    const std::uint32_t to = header->to_peer_id;
    const std::uint8_t type = header->packet_type;
    auto gateway = co_await entry->peer_map->get_gateway_peer_id(to, peers::NextHopPolicy::LeastHop);
    CommonResult<void> sent = failure("unsent");
    if (gateway && (*gateway == entry->my_peer_id || entry->peer_map->has_peer(*gateway))) {
      if (*gateway == to || !from_me) {
        sent = co_await entry->peer_map->send_msg_directly(std::move(packet), *gateway);
        if (!sent) velmora::log::event(Level::Error, kTarget, "send packet to foreign peer inside peer map failed",
                                       {{"e", sent.error().message()}});
      } else {
        // The node's own packet for a peer beyond the next hop: end to end through a relay session.
        sent = co_await entry->relay->send_msg(std::move(packet), to, peers::NextHopPolicy::LeastHop);
        if (!sent) velmora::log::event(Level::Error, kTarget, "send packet to foreign peer inside relay peer map failed",
                                       {{"e", sent.error().message()}});
      }
    } else {
      auto wrapped = peers::wrap_foreign_network_packet(packet, entry->my_peer_id, gateway.value_or(to), to, network);
      auto owner = manager.lock();
      if (!owner || !owner->peer_manager()) {
        sent = failure("peer manager is gone");
      } else {
        co_await owner->send_to_other_public_node(entry, std::move(wrapped));
        sent = CommonResult<void>{};
      }
      if (!sent) velmora::log::event(Level::Error, kTarget, "send packet to peer with pm failed: " + sent.error().message(), {});
    }
    if (!sent) {
      entry->drops->add(ForeignDrop::SendFailed);
    } else if (from_me) {
      co_await entry->traffic->record_tx(to, type, size);
    }
  }
}

boost::asio::awaitable<void> follow_relay_flag(std::weak_ptr<ForeignNetworkEntry> weak) {
  std::optional<global_ctx::EventReceiver> events;
  for (;;) {
    auto entry = weak.lock();
    if (!entry) co_return;
    if (!events) events.emplace(entry->node_ctx->subscribe());
    const bool wanted = entry->relay_data ? entry->node_ctx->get_feature_flags().avoid_relay_data() : true;
    if (entry->entry_ctx->get_feature_flags().avoid_relay_data() != wanted) entry->entry_ctx->set_avoid_relay_data(wanted);
    entry.reset();
    auto event = co_await events->recv();
    if (!event) events.reset();  // lagged or closed: a fresh subscription, then check again
  }
}

// ---- event handler

namespace {

// Brings the manager's membership of `network` in line with the entry's peer map: after missed events only the
// peers really gone are removed, and peers that joined meanwhile are registered.
void reconcile(ForeignNetworkManager& manager, ForeignNetworkManagerState& state, ForeignNetworkEntry& entry) {
  const std::string& network = entry.network.network_name;
  const auto present = entry.peer_map->list_peers();
  std::vector<std::uint32_t> gone;
  {
    std::lock_guard lock(state.lock);
    for (const auto& [peer_id, names] : state.networks_by_peer) {
      if (names.contains(network) && std::find(present.begin(), present.end(), peer_id) == present.end()) {
        gone.push_back(peer_id);
      }
    }
    for (auto peer_id : present) state.networks_by_peer[peer_id].insert(network);
    state.last_update_by_network[network] = entry.node_ctx->clock().wall_now();
  }
  for (auto peer_id : gone) {
    entry.traffic->remove_peer(peer_id);
    manager.remove_peer(peer_id, network);
  }
}

void remove_network(ForeignNetworkManagerState& state, const std::weak_ptr<ForeignNetworkEntry>& weak,
                    const std::string& network) {
  ForeignNetworkEntryPtr removed;
  {
    std::lock_guard lock(state.lock);
    auto entry = weak.lock();
    if (!entry) return;
    entry->traffic->clear();
    removed = state.entries_by_network.remove_if(network, [&](const ForeignNetworkEntryPtr& e) { return e == entry; })
                  .value_or(nullptr);
    if (!removed) return;
    for (auto peer_id : removed->peer_map->list_peers()) {
      auto it = state.networks_by_peer.find(peer_id);
      if (it == state.networks_by_peer.end()) continue;
      it->second.erase(network);
      if (it->second.empty()) state.networks_by_peer.erase(it);
    }
    state.last_update_by_network.erase(network);
    state.shrink_when_roomy();
  }
}

}  // namespace

boost::asio::awaitable<void> run_event_handler(global_ctx::EventReceiver events, std::weak_ptr<ForeignNetworkEntry> weak,
                                               ForeignNetworkManagerStatePtr state,
                                               std::weak_ptr<ForeignNetworkManager> manager) {
  std::string network;
  if (auto entry = weak.lock()) network = entry->network.network_name;
  for (;;) {
    auto received = co_await events.recv();
    if (!received) {
      if (received.error().code == velmora::async::RecvErrc::lagged) {
        auto entry = weak.lock();
        auto owner = manager.lock();
        if (entry && owner) {
          velmora::log::event(Level::Warn, kTarget, "foreign network event handler fell behind, reconciling",
                              {{"network_name", network}, {"missed", std::to_string(received.error().missed)}});
          events = entry->entry_ctx->subscribe();
          reconcile(*owner, *state, *entry);
          continue;
        }
      }
      VELMORA_LOG_ERROR(kTarget, "global event handler at foreign network manager exit");
      remove_network(*state, weak, network);
      co_return;
    }
    const auto& event = received.value();
    if (const auto* added = std::get_if<global_ctx::event::PeerAdded>(&event)) {
      velmora::log::event(Level::Info, kTarget, "add peer to foreign network manager",
                          {{"e", global_ctx::debug_string(event)}});
      std::lock_guard lock(state->lock);
      state->last_update_by_network[network] = std::chrono::system_clock::now();
      (void)added;
    } else if (const auto* removed = std::get_if<global_ctx::event::PeerRemoved>(&event)) {
      velmora::log::event(Level::Info, kTarget, "remove peer from foreign network manager",
                          {{"e", global_ctx::debug_string(event)}});
      if (auto entry = weak.lock()) entry->traffic->remove_peer(removed->peer_id);
      {
        std::lock_guard lock(state->lock);
        state->last_update_by_network[network] = std::chrono::system_clock::now();
      }
      if (auto owner = manager.lock()) owner->remove_peer(removed->peer_id, network);
    } else if (std::holds_alternative<global_ctx::event::PeerConnRemoved>(event)) {
      velmora::log::event(Level::Info, kTarget, "clear no conn peer from foreign network manager",
                          {{"e", global_ctx::debug_string(event)}});
      ForeignNetworkEntryPtr entry;
      if (auto owner = manager.lock()) entry = owner->foreign_network_entry_get(network);
      if (entry) entry->peer_map->clean_peer_without_conn();
    }
  }
}

// ---- receive branch of type-10 packets

boost::asio::awaitable<std::optional<tunnel::ZCPacket>> ForeignNetworkManager::handle_foreign_network_packet(
    tunnel::ZCPacket packet) {
  using Out = std::optional<tunnel::ZCPacket>;
  auto header = packet.peer_manager_header();
  auto pm = peer_manager();
  if (!header || !pm) co_return Out(std::move(packet));
  if ((header->flags & tunnel::FLAG_ENCRYPTED) != 0) {
    // Sealed end to end by its sender's relay session: readable only at the node it is addressed to. Passing
    // through, it goes on as it came.
    if (header->to_peer_id != pm->my_peer_id()) co_return Out(std::move(packet));
    auto opened = pm->get_relay_peer_map()->decrypt_relay_packet(packet);
    if (!opened || !opened.value()) {
      node_drops_->add(ForeignDrop::NoSecureSession);
      velmora::log::event(Level::Debug, kTarget, "sealed foreign network packet not opened, dropped",
                          {{"e", opened ? std::string("secure session not found") : opened.error().message()},
                           {"from_peer_id", std::to_string(header->from_peer_id)}});
      co_return Out{};
    }
    header = packet.peer_manager_header();
    if (!header) co_return Out{};
  }
  auto read = peers::decode_foreign_packet_payload(packet.payload());
  if (!read) {
    node_drops_->add(ForeignDrop::PayloadHeader);
    velmora::log::event(Level::Debug, kTarget, "foreign network packet with an unreadable payload header, dropped",
                        {{"reason", std::string(peers::drop_reason_name(read.error()))},
                         {"from_peer_id", std::to_string(header->from_peer_id)}});
    co_return Out{};
  }
  const auto& payload = read.value();
  const std::uint8_t inner_type = payload.inner[8];
  if (node_ctx_->get_flags().disable_relay_data() && is_relayable_data(inner_type)) {
    node_drops_->add(ForeignDrop::RelayDataOff);
    if (velmora::log::level_enabled(Level::Debug)) {
      velmora::log::event(Level::Debug, kTarget, "drop foreign network relay data while relay data is disabled",
                          {{"from_peer_id", std::to_string(header->from_peer_id)},
                           {"to_peer_id", std::to_string(header->to_peer_id)},
                           {"inner_packet_type", std::to_string(inner_type)}});
    }
    co_return Out{};
  }
  const std::string network(payload.network_name);
  auto entry = foreign_network_entry_get(network);
  const std::uint64_t size = packet.size();

  if (header->to_peer_id == pm->my_peer_id()) {
    count(*node_ctx_, stats::MetricName::TrafficBytesForeignForwardRx, network, size);
    count(*node_ctx_, stats::MetricName::TrafficPacketsForeignForwardRx, network, 1);
    const std::uint32_t inner_from = tunnel::PeerManagerHeader::decode(payload.inner.data()).from_peer_id;
    // The inner sender must be one the own route places behind the outer sender for this network (its members
    // there, or its own id there): a node of the own network cannot speak for members it does not serve. The outer
    // sender is the serving node under its own id (as this node sends them), or under its id in the hosted network
    // (as the entry's packet loop first writes them).
    bool vouched = false;
    for (const auto& [key, info] : co_await pm->get_route()->list_foreign_network_infos()) {
      if (key.network_name() != network) continue;
      if (key.peer_id() != header->from_peer_id && info.my_peer_id_for_this_network() != header->from_peer_id) continue;
      vouched = info.my_peer_id_for_this_network() == inner_from ||
                std::find(info.foreign_peer_ids().begin(), info.foreign_peer_ids().end(), inner_from) !=
                    info.foreign_peer_ids().end();
      if (vouched) break;
    }
    if (!vouched) {
      node_drops_->add(ForeignDrop::UnknownInnerSender);
      velmora::log::event(Level::Debug, kTarget, "foreign network packet from a member its sender does not serve",
                          {{"foreign_network_name", network}, {"from_peer_id", std::to_string(header->from_peer_id)},
                           {"inner_from_peer_id", std::to_string(inner_from)}});
      co_return Out{};
    }
    auto inner = packet_of_inner(payload.inner);
    CommonResult<void> sent = failure("network not found");
    if (entry) sent = co_await send_through_gateway(*entry->peer_map, std::move(inner), payload.dst_peer_id);
    if (!sent) {
      node_drops_->add(entry ? ForeignDrop::SendFailed : ForeignDrop::NotHosted);
      velmora::log::event(Level::Debug, kTarget, "foreign network mgr send_msg_to_peer failed",
                          {{"e", sent.error().message()}, {"foreign_network_name", network},
                           {"foreign_peer_id", std::to_string(payload.dst_peer_id)}});
    } else {
      co_await entry->traffic->record_tx(payload.dst_peer_id, payload.inner[8], payload.inner.size());
    }
    co_return Out{};
  }

  if (entry && header->from_peer_id == entry->my_peer_id) {
    // The id is this node's inside the hosted network and the entry's packet loop hands its own packets over
    // directly (send_to_other_public_node): one that arrives over a connection speaks for this node's members
    // without being theirs.
    node_drops_->add(ForeignDrop::ForgedEntrySender);
    velmora::log::event(Level::Debug, kTarget, "foreign network packet in the name of a hosted entry, dropped",
                        {{"foreign_network_name", network}, {"from_peer_id", std::to_string(header->from_peer_id)}});
    co_return Out{};
  }

  count(*node_ctx_, stats::MetricName::TrafficBytesForeignForwardForwarded, network, size);
  count(*node_ctx_, stats::MetricName::TrafficPacketsForeignForwardForwarded, network, 1);
  co_return Out(std::move(packet));
}

boost::asio::awaitable<void> ForeignNetworkManager::send_to_other_public_node(const ForeignNetworkEntryPtr& entry,
                                                                          tunnel::ZCPacket packet) {
  auto pm = peer_manager();
  auto header = packet.peer_manager_header();
  if (!pm || !header) co_return;
  const std::string& network = entry->network.network_name;
  auto origin = co_await pm->get_route()->get_my_peer_id_in_foreign_network(network, header->to_peer_id);
  if (!origin) {
    velmora::log::event(Level::Debug, kTarget, "cannot find origin my peer id for foreign network.",
                        {{"foreign_network_name", network}, {"to_peer_id", std::to_string(header->to_peer_id)}});
    co_return;
  }
  const std::uint64_t size = packet.size();
  count(*node_ctx_, stats::MetricName::TrafficBytesForeignForwardTx, network, size);
  count(*node_ctx_, stats::MetricName::TrafficPacketsForeignForwardTx, network, 1);
  // Between public nodes the packet travels in the own network: it leaves under this node's own id, the one its
  // connections authenticated (the receiver reads the hosted network and the members from the payload).
  auto h = *header;
  h.to_peer_id = *origin;
  h.from_peer_id = pm->my_peer_id();
  h.encode(packet.mut_peer_manager_header());
  // To a neighbour straight over the connection (under secure mode its peer session seals it); to a node further
  // away through the gateway, sealed under secure mode by a relay session for that node alone, since the first
  // hop's session would leave it unreadable there.
  CommonResult<void> sent = failure("unsent");
  auto relay = pm->get_relay_peer_map();
  if (!pm->get_peer_map()->has_peer(*origin) && relay->secure_mode_enabled()) {
    sent = co_await relay->send_msg(std::move(packet), *origin, peers::NextHopPolicy::LeastHop);
  } else {
    sent = co_await send_through_gateway(*pm->get_peer_map(), std::move(packet), *origin);
  }
  if (!sent) {
    velmora::log::event(Level::Debug, kTarget,
                        "send_msg_directly failed when forward local generated foreign network packet",
                        {{"e", sent.error().message()}, {"to_peer_id", std::to_string(*origin)}});
  }
}

}  // namespace tarnwick::foreign_network
