// The send path: IP packets from the local stack to the peers that own their destination, and one packet to one
// peer by the rule "data only over a direct connection, control also through others".

#include <cstring>
#include <span>

#include "context_error.hpp"
#include "peer_manager_internal.hpp"
#include "tarnwick/rpc/compressor.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using boost::asio::awaitable;
using Level = velmora::log::Level;

namespace {

constexpr auto kDemandRefresh = std::chrono::seconds(30);

tunnel::ZCPacket copy_packet(const tunnel::ZCPacket& packet) {
  return tunnel::ZCPacket(tunnel::ByteBuf::copy_from(packet.bytes()), packet.kind());
}

void set_flag(tunnel::ZCPacket& packet, std::uint8_t flag, bool on) {
  std::uint8_t* h = packet.mut_peer_manager_header();
  if (!h) return;
  if (on) {
    tunnel::set_header_flag(h, flag);
  } else {
    tunnel::clear_header_flag(h, flag);
  }
}

void set_to_peer_id(tunnel::ZCPacket& packet, std::uint32_t to) {
  std::uint8_t* h = packet.mut_peer_manager_header();
  if (!h) return;
  auto header = tunnel::PeerManagerHeader::decode(h);
  header.to_peer_id = to;
  header.encode(h);
}

bool is_last_of_network(const std::array<std::uint8_t, 16>& a, unsigned n) {
  for (unsigned bit = n; bit < 128; ++bit) {
    if (((a[bit / 8] >> (7 - bit % 8)) & 1) == 0) return false;
  }
  return true;
}

// The host bits of the own IPv4 network (a /24 without an address).
std::uint32_t ipv4_host_mask(const std::optional<velmora::net::Ipv4Inet>& own) {
  const unsigned n = own ? own->prefix_len : 24;
  return n >= 32 ? 0 : (0xFFFFFFFFu >> n);
}

bool is_ipv4_broadcast(std::uint32_t a, std::uint32_t host_mask) {
  return a == 0xFFFFFFFFu || (a >> 28) == 0xE || (a & host_mask) == host_mask;
}

// The result of one IP send over all its destinations: success, or every destination's error in one.
CommonResult<void> send_outcome(const std::vector<CommonError>& errors) {
  if (errors.empty()) return CommonResult<void>{};
  std::string list = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) list += (i ? ", " : "") + errors[i].debug();
  list += "]";
  velmora::log::event(Level::Error, kPeerManagerTarget, "send_msg has error", {{"errs", list}});
  return velmora::err(text_error("send_msg has error: " + list));
}

// The context's own answer: its IPv6 side also counts the leased public IPv6 address.
bool is_local_virtual_ip(const global_ctx::GlobalCtx& ctx, const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return ctx.is_ip_local_virtual_ip(velmora::net::IpAddr(velmora::net::Ipv4Addr{addr.to_v4().to_bytes()}));
  return ctx.is_ip_local_virtual_ip(velmora::net::IpAddr(velmora::net::Ipv6Addr{addr.to_v6().to_bytes()}));
}

// Whether the outbound filters have to see this IP packet: some are installed, and they do not all name one sole
// source address that the packet does not come from.
bool nic_filters_may_change(const PeerManager::Shared& shared, std::span<const std::uint8_t> ip) {
  if (!shared.has_nic_filters.load(std::memory_order_acquire)) return false;
  const std::uint64_t sole = shared.nic_filters_sole_source.load(std::memory_order_relaxed);
  if ((sole >> 32) == 0 || ip.size() < 20 || (ip[0] >> 4) != 4) return true;
  std::uint32_t source = 0;
  std::memcpy(&source, ip.data() + 12, sizeof source);
  return source == static_cast<std::uint32_t>(sole);
}

}  // namespace

[[gnu::hot]] CommonResult<void> PeerManager::try_compress_and_encrypt(CompressionAlgo algo, bool secure_mode,
                                                         const tunnel::Encryptor& encryptor,
                                                         tunnel::ZCPacket& packet) {
  auto header = packet.peer_manager_header();
  if (!header) return velmora::err(text_error("packet has no peer header"));
  if (algo == CompressionAlgo::Zstd && (header->flags & tunnel::FLAG_COMPRESSED) == 0) {
    auto payload = packet.payload();
    auto compressed = rpc::compress_bytes(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
        rpc::CompressorAlgo::ZstdDefault);
    if (!compressed) return velmora::err(context_error(compressed.error().message(), "compress failed"));
    if (compressed->size() < header->len) {
      packet.inner().truncate(tunnel::payload_offset(packet.kind()));
      packet.inner().append(std::string_view(*compressed));
      const std::uint8_t tail = 1;
      packet.inner().append(std::span<const std::uint8_t>(&tail, 1));
      set_flag(packet, tunnel::FLAG_COMPRESSED, true);
    }
  }
  if (!secure_mode) {
    auto encrypted = encryptor.encrypt(packet);
    if (!encrypted) return velmora::err(context_error(tunnel::display(encrypted.error()), "encrypt failed"));
  }
  return {};
}

bool has_directly_connected_conn(const PeerManager::Shared& shared, std::uint32_t peer_id) {
  if (auto peer = shared.peers->get_peer(peer_id)) return !peer->directly_connected_conn_ids().empty();
  const auto& client_map = shared.foreign_network_client->get_peer_map();
  return client_map->has_peer(peer_id);
}

void mark_p2p_demand(PeerManager::Shared& shared, std::uint32_t peer_id) {
  mark_p2p_demand(shared, peer_id, *shared.global_ctx->flags_snapshot());
}

[[gnu::hot]]
void mark_p2p_demand(PeerManager::Shared& shared, std::uint32_t peer_id, const ::common::FlagsInConfig& flags) {
  if (peer_id == shared.my_peer_id) return;
  if (flags.disable_p2p() || !flags.lazy_p2p()) return;
  if (has_directly_connected_conn(shared, peer_id)) return;
  const auto now = shared.global_ctx->clock().now();
  bool signal = false;
  const bool existed = shared.p2p_demand.update(peer_id, [&](velmora::async::MonoTime& last) {
    const auto elapsed = now > last ? now - last : velmora::async::Duration::zero();
    last = now;
    signal = elapsed > kDemandRefresh;
  });
  if (!existed) {
    // A concurrent first demand may insert between the two steps: only the inserting call signals.
    bool inserted = false;
    shared.p2p_demand.get_or_insert_with(peer_id, [&] {
      inserted = true;
      return now;
    });
    signal = inserted;
  }
  if (signal) {
    shared.p2p_demand_signal->version.fetch_add(1);
    shared.p2p_demand_signal->notify.notify_all();
  }
}

[[gnu::hot]]
std::optional<CommonResult<void>> try_send_msg_internal_now(PeerManager::Shared& shared, tunnel::ZCPacket& packet,
                                                            std::uint32_t dst, TrafficRecorder* recorder,
                                                            std::optional<TxRecord>& record_later) {
  auto header = packet.peer_manager_header();
  if (!header) return std::nullopt;
  const std::uint8_t type = header->packet_type;
  const std::uint64_t length = packet.size();
  PeerMap& peers = *shared.peers;
  // The same choice as send_msg_internal's first two branches.
  if (!tunnel::is_data_plane_type(type) && !peers.has_peer(dst)) return std::nullopt;
  auto result = peers.try_send_msg_directly_now(packet, dst);
  if (!result) return std::nullopt;
  if (*result && recorder && !recorder->record_tx_now(dst, type, length)) record_later = TxRecord{dst, type, length};
  return result;
}

awaitable<CommonResult<void>> send_msg_internal(PeerManager::Shared& shared, tunnel::ZCPacket packet,
                                                std::uint32_t dst, TrafficRecorder* recorder, PlainAttempt attempt) {
  if (attempt == PlainAttempt::Try) {
    std::optional<TxRecord> record_later;
    if (auto now = try_send_msg_internal_now(shared, packet, dst, recorder, record_later)) {
      if (record_later) co_await recorder->record_tx(record_later->dst, record_later->type, record_later->length);
      co_return std::move(*now);
    }
  }
  auto header = packet.peer_manager_header();
  if (!header) co_return velmora::err(text_error("packet has no peer header"));
  const NextHopPolicy policy =
      (header->flags & tunnel::FLAG_LATENCY_FIRST) != 0 ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
  const std::uint8_t type = header->packet_type;
  const std::uint64_t length = packet.size();
  PeerMap& peers = *shared.peers;
  ForeignNetworkClient& client = *shared.foreign_network_client;

  CommonResult<void> result;
  if (tunnel::is_data_plane_type(type)) {
    result = co_await peers.send_msg_directly(std::move(packet), dst);
  } else if (peers.has_peer(dst)) {
    result = co_await peers.send_msg_directly(std::move(packet), dst);
  } else if (client.has_peer(dst)) {
    result = co_await client.send_msg(std::move(packet), dst);
  } else if (auto gateway = co_await peers.get_gateway_peer_id(dst, policy)) {
    if (peers.has_peer(*gateway) || client.has_peer(*gateway)) {
      // Relay protection belongs to the two ends named in the header. The node's own packet gets it (under
      // secure mode); a packet of another sender passes on to the next hop as it came, since this node holds no
      // session of that pair and a layer of its own would leave the destination unable to open it.
      if (header->from_peer_id == shared.my_peer_id) {
        result = co_await shared.relay_peer_map->send_msg(std::move(packet), dst, policy);
      } else {
        result = co_await shared.relay_peer_map->send_via_next_hop(std::move(packet), dst, policy);
      }
    } else {
      velmora::log::event(Level::Warn, kPeerManagerTarget, "cannot send msg to peer through gateway",
                          {{"gateway", std::to_string(*gateway)}, {"dst_peer_id", std::to_string(dst)}});
      result = velmora::err(CommonError::RouteError{std::nullopt});
    }
  } else if (client.has_peer(dst)) {
    result = co_await client.send_msg(std::move(packet), dst);
  } else {
    if (velmora::log::level_enabled(Level::Debug)) {
      velmora::log::event(Level::Debug, kPeerManagerTarget, "no gateway for peer", {{"dst_peer_id", std::to_string(dst)}});
    }
    result = velmora::err(CommonError::RouteError{std::nullopt});
  }
  if (result && recorder) co_await recorder->record_tx(dst, type, length);
  co_return result;
}

[[gnu::hot]] std::optional<PeerManager::PlainIpv4Destination> PeerManager::try_msg_dst_peer_ipv4_now(
    boost::asio::ip::address_v4 addr) {
  auto own = global_ctx_->get_ipv4();
  const std::uint32_t a = addr.to_uint();
  const std::uint32_t host_mask = ipv4_host_mask(own);
  if (is_ipv4_broadcast(a, host_mask)) return std::nullopt;
  std::uint32_t owner = 0;
  switch (peers_->try_peer_id_by_ipv4_now(addr, owner)) {
    case PeerLookup::Found: return PlainIpv4Destination{owner, false};
    case PeerLookup::Unanswered: return std::nullopt;
    case PeerLookup::Absent: break;
  }
  if (own && (a & ~host_mask) == (own->address.to_u32() & ~host_mask)) {
    return PlainIpv4Destination{std::nullopt, false};
  }
  return std::nullopt;  // the exit nodes are read under their lock
}

awaitable<std::pair<std::vector<std::uint32_t>, bool>> PeerManager::get_msg_dst_peer_ipv4(
    boost::asio::ip::address_v4 addr) {
  auto own = global_ctx_->get_ipv4();
  const std::uint32_t a = addr.to_uint();
  const std::uint32_t host_mask = ipv4_host_mask(own);
  const bool broadcast = is_ipv4_broadcast(a, host_mask);
  std::vector<std::uint32_t> out;
  if (broadcast) {
    for (const auto& route : co_await peers_->list_routes()) {
      if (route.peer_id() == my_peer_id_ || !route.has_ipv4_addr()) continue;
      out.push_back(route.peer_id());
    }
    co_return std::pair{out, false};
  }
  if (auto owner = co_await peers_->get_peer_id_by_ipv4(addr)) co_return std::pair{std::vector{*owner}, false};
  if (own) {
    const std::uint32_t net_mask = ~host_mask;
    if ((a & net_mask) == (own->address.to_u32() & net_mask)) co_return std::pair{out, false};
  }
  {
    auto guard = co_await shared_->exit_nodes_lock.read();
    for (const auto& node : shared_->exit_nodes) {
      if (!node.is_v4()) continue;
      if (auto owner = co_await peers_->get_peer_id_by_ipv4(node.to_v4())) {
        co_return std::pair{std::vector{*owner}, true};
      }
    }
  }
  co_return std::pair{out, false};
}

awaitable<std::pair<std::vector<std::uint32_t>, bool>> PeerManager::get_msg_dst_peer_ipv6(
    boost::asio::ip::address_v6 addr) {
  auto own = global_ctx_->get_ipv6();
  const unsigned n = own ? own->prefix_len : 64;
  const auto bytes = addr.to_bytes();
  const bool broadcast = bytes[0] == 0xFF || n >= 128 || is_last_of_network(bytes, n);
  std::vector<std::uint32_t> out;
  if (broadcast) {
    for (const auto& route : peers_->routes_snapshot()) {
      for (const auto& r : co_await route->list_routes()) {
        if (std::find(out.begin(), out.end(), r.peer_id()) == out.end()) out.push_back(r.peer_id());
      }
    }
    co_return std::pair{out, false};
  }
  if (auto owner = co_await peers_->get_peer_id_by_ipv6(addr)) co_return std::pair{std::vector{*owner}, false};
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) co_return std::pair{out, false};
  if (auto gateway = co_await get_route()->get_public_ipv6_gateway()) co_return std::pair{std::vector{*gateway}, false};
  {
    auto guard = co_await shared_->exit_nodes_lock.read();
    for (const auto& node : shared_->exit_nodes) {
      if (!node.is_v6()) continue;
      if (auto owner = co_await peers_->get_peer_id_by_ipv6(node.to_v6())) {
        co_return std::pair{std::vector{*owner}, true};
      }
    }
  }
  co_return std::pair{out, false};
}

awaitable<CommonResult<void>> PeerManager::send_msg_by_ip(tunnel::ZCPacket packet, boost::asio::ip::address addr,
                                                          bool skip_local_delivery) {
  if (velmora::log::level_enabled(Level::Trace)) {
    velmora::log::event(Level::Trace, kPeerManagerTarget,
                        "do send_msg in peer manager, msg: " + tunnel::debug_string(packet) +
                            ", ip_addr: " + addr.to_string());
  }
  if (!packet.mut_peer_manager_header()) co_return velmora::err(text_error("packet has no peer header"));
  packet.fill_peer_manager_header(my_peer_id_, 0, tunnel::PacketType::Data);
  // A packet the outbound rules drop is not sent, and the send reports success.
  if (!shared_->acl_filter->filter_packet(packet, AclFilter::Way::Send)) co_return CommonResult<void>{};
  // A send racing with the first add may miss that filter, as a send just before the add would.
  if (nic_filters_may_change(*shared_, packet.payload())) {
    auto guard = co_await shared_->nic_pipeline_lock.read();
    for (auto it = shared_->nic_pipeline.rbegin(); it != shared_->nic_pipeline.rend(); ++it) {
      (void)co_await (*it)->try_process_packet_from_nic(packet);
    }
  }
  const auto addressed = packet.peer_manager_header()->to_peer_id;
  if (addressed != 0) {
    peers::mark_p2p_demand(*shared_, addressed);
    // Without secure mode the network cipher still applies (no compression): a proxy's packet never crosses the
    // wire in clear.
    if (!secure_mode_) {
      if (auto encrypted = encryptor_->encrypt(packet); !encrypted) {
        co_return velmora::err(context_error(tunnel::display(encrypted.error()), "encrypt failed"));
      }
    }
    co_return co_await peers::send_msg_internal(*shared_, std::move(packet), addressed, traffic_recorder_.get());
  }
  // (Two awaits inside one conditional expression miscompile with this compiler: keep them apart.)
  std::pair<std::vector<std::uint32_t>, bool> destinations;
  if (addr.is_v4()) {
    if (auto now = try_msg_dst_peer_ipv4_now(addr.to_v4())) {
      if (now->peer) destinations.first.push_back(*now->peer);
      destinations.second = now->exit_node;
    } else {
      destinations = co_await get_msg_dst_peer_ipv4(addr.to_v4());
    }
  } else {
    destinations = co_await get_msg_dst_peer_ipv6(addr.to_v6());
  }
  const std::vector<std::uint32_t>& dst_peers = destinations.first;
  const bool exit_node = destinations.second;
  if (dst_peers.empty()) {
    VELMORA_LOG_INFO(kPeerManagerTarget, "no peer id for ip: {}", addr.to_string());
    co_return CommonResult<void>{};
  }
  SelfTxCounts sealed_counts;
  auto sealed = seal_for_peers(packet, exit_node, sealed_counts);
  count_self_tx(shared_->self_counters, sealed_counts);
  if (!sealed) co_return velmora::err(std::move(sealed).error());
  const auto flags = std::move(*sealed);

  std::vector<CommonError> errors;
  for (std::size_t i = 0; i < dst_peers.size(); ++i) {
    const std::uint32_t dst = dst_peers[i];
    const bool last = i + 1 == dst_peers.size();
    tunnel::ZCPacket one = last ? std::move(packet) : copy_packet(packet);
    SelfTxCounts addressed_counts;
    const bool addressed_to = address_to(one, dst, dst_peers.size() == 1, *flags, addr, skip_local_delivery,
                                         addressed_counts);
    count_self_tx(shared_->self_counters, addressed_counts);
    if (!addressed_to) {
      errors.push_back(CommonError::RouteError{std::nullopt});
      continue;
    }
    // A connection that takes the packet at once is served by plain calls: no task frames on the common path.
    std::optional<peers::TxRecord> record_later;
    auto sent = peers::try_send_msg_internal_now(*shared_, one, dst, traffic_recorder_.get(), record_later);
    if (!sent) {
      sent = co_await peers::send_msg_internal(*shared_, std::move(one), dst, traffic_recorder_.get(),
                                               peers::PlainAttempt::AlreadyMade);
    } else if (record_later) {
      co_await traffic_recorder_->record_tx(record_later->dst, record_later->type, record_later->length);
    }
    if (!*sent) errors.push_back(std::move(*sent).error());
  }
  if (velmora::log::level_enabled(Level::Trace)) {
    std::string list = "[";
    for (std::size_t i = 0; i < dst_peers.size(); ++i) list += (i ? ", " : "") + std::to_string(dst_peers[i]);
    velmora::log::event(Level::Trace, kPeerManagerTarget, "do send_msg in peer manager done", {{"dst_peers", list + "]"}});
  }
  co_return send_outcome(errors);
}

CommonResult<std::shared_ptr<const ::common::FlagsInConfig>> PeerManager::seal_for_peers(tunnel::ZCPacket& packet,
                                                                                         bool exit_node,
                                                                                         SelfTxCounts& counts) {
  auto flags = global_ctx_->flags_snapshot();
  if (auto sealed = seal_with_flags(packet, exit_node, *flags, counts); !sealed) {
    return velmora::err(std::move(sealed).error());
  }
  return flags;
}

[[gnu::hot]] CommonResult<void> PeerManager::seal_with_flags(tunnel::ZCPacket& packet, bool exit_node,
                                                const ::common::FlagsInConfig& flags, SelfTxCounts& counts) {
  counts.before_compression = packet.size();
  if (auto sealed = try_compress_and_encrypt(data_compress_algo_, secure_mode_, *encryptor_, packet); !sealed) {
    return velmora::err(std::move(sealed).error());
  }
  counts.after_compression = packet.size();
  set_flag(packet, tunnel::FLAG_LATENCY_FIRST, flags.latency_first() && !flags.p2p_only());
  set_flag(packet, tunnel::FLAG_EXIT_NODE, exit_node);
  return {};
}

[[gnu::hot]] bool PeerManager::address_to(tunnel::ZCPacket& one, std::uint32_t dst, bool only_destination,
                             const ::common::FlagsInConfig& flags, const boost::asio::ip::address& addr,
                             bool skip_local_delivery, SelfTxCounts& counts) {
  if (only_destination) peers::mark_p2p_demand(*shared_, dst, flags);
  if (flags.p2p_only() && dst != my_peer_id_ && peers_->get_peer(dst) == nullptr) return false;
  set_to_peer_id(one, dst);
  if (skip_local_delivery && dst == my_peer_id_ && !is_local_virtual_ip(*global_ctx_, addr)) {
    set_flag(one, tunnel::FLAG_NO_PROXY, true);
    set_flag(one, tunnel::FLAG_NOT_TO_NIC, true);
  }
  counts.addressed = one.size();
  return true;
}

[[gnu::hot]] void count_self_tx(SelfCounters& counters, const SelfTxCounts& counts) {
  if (!counts.before_compression && !counts.after_compression && !counts.addressed) return;
  const auto at = counters.compress_tx_bytes_before.stamp();
  if (counts.before_compression) counters.compress_tx_bytes_before.add(*counts.before_compression, at);
  if (counts.after_compression) counters.compress_tx_bytes_after.add(*counts.after_compression, at);
  if (counts.addressed) {
    counters.self_tx_bytes.add(*counts.addressed, at);
    counters.self_tx_packets.inc(at);
  }
}

namespace {

// A sent packet's traffic record into its burst's, when the burst counts at its end and holds none or this peer's of
// this type: false leaves it to be recorded now.
bool hold_tx_record(PeerManager::IpBurstMemo& memo, std::uint32_t dst, std::uint8_t type, std::uint64_t length) {
  auto& c = memo.counts;
  if (!memo.counts_at_end || (c.tx_packets != 0 && (c.tx_peer != dst || c.tx_type != type))) return false;
  c.tx_peer = dst;
  c.tx_type = type;
  c.tx_bytes += length;
  ++c.tx_packets;
  return true;
}

// The plain step's own counts of a sealed, addressed packet, summed for its burst.
void hold_self_tx(PeerManager::IpBurstMemo& memo, const SelfTxCounts& counts) {
  auto& c = memo.counts;
  c.before_compression += counts.before_compression.value_or(0);
  c.after_compression += counts.after_compression.value_or(0);
  c.addressed_bytes += counts.addressed.value_or(0);
  if (counts.addressed) ++c.addressed_packets;
}

}  // namespace

bool PeerManager::count_burst(IpBurstMemo& memo) {
  const auto& c = memo.counts;
  if (c.addressed_packets != 0) {
    SelfCounters& counters = shared_->self_counters;
    const auto at = counters.compress_tx_bytes_before.stamp();
    counters.compress_tx_bytes_before.add(c.before_compression, at);
    counters.compress_tx_bytes_after.add(c.after_compression, at);
    counters.self_tx_bytes.add(c.addressed_bytes, at);
    counters.self_tx_packets.add(c.addressed_packets, at);
  }
  memo.counts.addressed_packets = 0;
  if (c.tx_packets == 0 || !traffic_recorder_) return true;
  if (!traffic_recorder_->record_tx_now(c.tx_peer, c.tx_type, c.tx_bytes, c.tx_packets)) return false;
  memo.counts.tx_packets = 0;
  return true;
}

awaitable<void> PeerManager::record_burst_later(const IpBurstMemo& memo) {
  const auto& c = memo.counts;
  if (c.tx_packets == 0 || !traffic_recorder_) co_return;
  co_await traffic_recorder_->record_tx(c.tx_peer, c.tx_type, c.tx_bytes, c.tx_packets);
}

[[gnu::hot]] std::optional<CommonResult<void>> PeerManager::try_send_msg_by_ip_now(tunnel::ZCPacket& packet,
                                                                      boost::asio::ip::address addr,
                                                                      std::optional<PendingIpSend>& rest) {
  IpBurstMemo memo;
  return try_send_msg_by_ip_now(packet, addr, rest, memo);
}

[[gnu::hot]] std::optional<CommonResult<void>> PeerManager::try_send_msg_by_ip_now(tunnel::ZCPacket& packet,
                                                                      boost::asio::ip::address addr,
                                                                      std::optional<PendingIpSend>& rest,
                                                                      IpBurstMemo& memo) {
  // Everything that decides whether this plain step applies is read before the packet is touched.
  if (velmora::log::level_enabled(Level::Trace) || !addr.is_v4() || !packet.mut_peer_manager_header()) {
    return std::nullopt;
  }
  // Outbound filters are walked here only when the lock is free at once and every filter has a plain step.
  const bool nic_filters = nic_filters_may_change(*shared_, packet.payload());
  std::optional<velmora::async::RwLock::ReadGuard> nic_guard =
      nic_filters ? shared_->nic_pipeline_lock.try_read() : std::nullopt;
  if (nic_filters) {
    if (!nic_guard) return std::nullopt;
    for (const auto& filter : shared_->nic_pipeline) {
      if (!filter->processes_now()) return std::nullopt;
    }
  }
  // (A plain answer names at most one peer: several are a broadcast, which it leaves to the awaited form.)
  const boost::asio::ip::address_v4 to = addr.to_v4();
  if (!memo.destination || memo.to != to) {
    memo.destination = try_msg_dst_peer_ipv4_now(to);
    if (!memo.destination) return std::nullopt;
    memo.to = to;
  }
  const PlainIpv4Destination destination = *memo.destination;
  packet.fill_peer_manager_header(my_peer_id_, 0, tunnel::PacketType::Data);
  if (!shared_->acl_filter->filter_packet(packet, AclFilter::Way::Send)) return CommonResult<void>{};
  if (nic_guard) {
    for (auto it = shared_->nic_pipeline.rbegin(); it != shared_->nic_pipeline.rend(); ++it) {
      (void)(*it)->process_now(packet);
    }
    nic_guard.reset();
    // A filter that addressed the packet to a peer: sent there as the awaited form sends it.
    if (const auto addressed = packet.peer_manager_header()->to_peer_id; addressed != 0) {
      peers::mark_p2p_demand(*shared_, addressed);
      if (!secure_mode_) {
        if (auto encrypted = encryptor_->encrypt(packet); !encrypted) {
          return CommonResult<void>(
              velmora::err(context_error(tunnel::display(encrypted.error()), "encrypt failed")));
        }
      }
      rest = PendingIpSend{std::move(packet), addressed};
      return std::nullopt;
    }
  }
  if (!destination.peer) {
    VELMORA_LOG_INFO(kPeerManagerTarget, "no peer id for ip: {}", addr.to_string());
    return CommonResult<void>{};
  }
  const std::uint32_t dst = *destination.peer;
  if (!memo.flags) memo.flags = global_ctx_->flags_snapshot();
  const ::common::FlagsInConfig& flags = *memo.flags;
  SelfTxCounts counts;
  if (auto sealed = seal_with_flags(packet, destination.exit_node, flags, counts); !sealed) {
    count_self_tx(shared_->self_counters, counts);
    return CommonResult<void>(velmora::err(std::move(sealed).error()));
  }
  std::vector<CommonError> errors;
  if (!address_to(packet, dst, true, flags, addr, false, counts)) {
    count_self_tx(shared_->self_counters, counts);
    errors.push_back(CommonError::RouteError{std::nullopt});
    return send_outcome(errors);
  }
  std::optional<peers::TxRecord> record_later;
  std::optional<CommonResult<void>> sent;
  if (dst != my_peer_id_) {
    // The peer's chosen connection, as MeshPeer::try_send_msg_now takes it, once a burst.
    if (!memo.conn || memo.peer != dst || memo.conn->is_closed()) {
      auto peer = shared_->peers->get_peer(dst);
      memo.conn = peer ? peer->chosen_conn() : nullptr;
      memo.peer = dst;
    }
  }
  if (dst != my_peer_id_ && memo.conn) {
    const std::uint8_t type = packet.peer_manager_header()->packet_type;
    const std::uint64_t length = packet.size();
    if (auto pushed = memo.conn->sink().send_now_if_room(packet)) {
      sent = *pushed ? CommonResult<void>{}
                     : CommonResult<void>(velmora::err(CommonError::TunnelError{std::move(*pushed).error()}));
      if (*sent && traffic_recorder_ && !hold_tx_record(memo, dst, type, length) &&
          !traffic_recorder_->record_tx_now(dst, type, length)) {
        record_later = TxRecord{dst, type, length};
      }
    }
  } else {
    sent = peers::try_send_msg_internal_now(*shared_, packet, dst, traffic_recorder_.get(), record_later);
  }
  // Counted whatever became of the packet, as the awaited form counts it before its send.
  if (memo.counts_at_end) {
    hold_self_tx(memo, counts);
  } else {
    count_self_tx(shared_->self_counters, counts);
  }
  if (!sent) {
    rest = PendingIpSend{std::move(packet), dst};
    return std::nullopt;
  }
  if (record_later) {  // sent; only its count waits for the route
    rest = PendingIpSend{std::nullopt, record_later->dst, record_later->type, record_later->length};
    return std::nullopt;
  }
  if (!*sent) errors.push_back(std::move(*sent).error());
  return send_outcome(errors);
}

awaitable<CommonResult<void>> PeerManager::finish_send_msg_by_ip(PendingIpSend rest) {
  if (!rest.packet) {
    co_await traffic_recorder_->record_tx(rest.dst, rest.type, rest.length);
    co_return CommonResult<void>{};
  }
  std::vector<CommonError> errors;
  auto sent = co_await peers::send_msg_internal(*shared_, std::move(*rest.packet), rest.dst, traffic_recorder_.get(),
                                                peers::PlainAttempt::AlreadyMade);
  if (!sent) errors.push_back(std::move(sent).error());
  co_return send_outcome(errors);
}

awaitable<CommonResult<void>> PeerManager::finish_send_msg_by_ip(PendingIpSend rest, const IpBurstMemo& memo) {
  if (!rest.packet || rest.dst == my_peer_id_ || !memo.conn || memo.peer != rest.dst) {
    co_return co_await finish_send_msg_by_ip(std::move(rest));
  }
  // As send_msg_internal sends a data packet to a direct peer, through the connection the burst chose.
  auto header = rest.packet->peer_manager_header();
  if (!header) co_return velmora::err(text_error("packet has no peer header"));
  const std::uint8_t type = header->packet_type;
  const std::uint64_t length = rest.packet->size();
  PeerConnPtr conn = memo.conn;
  auto sent = co_await conn->sink().send(std::move(*rest.packet));
  if (!sent) {
    std::vector<CommonError> errors{CommonError::TunnelError{std::move(sent).error()}};
    co_return send_outcome(errors);
  }
  if (traffic_recorder_) co_await traffic_recorder_->record_tx(rest.dst, type, length);
  co_return CommonResult<void>{};
}

awaitable<CommonResult<void>> PeerManager::send_msg(tunnel::ZCPacket packet, std::uint32_t dst) {
  co_return co_await peers::send_msg_internal(*shared_, std::move(packet), dst, traffic_recorder_.get());
}

std::optional<CommonResult<void>> PeerManager::try_send_msg_now(tunnel::ZCPacket& packet, std::uint32_t dst,
                                                                std::optional<PendingIpSend>& count_later) {
  std::optional<peers::TxRecord> record_later;
  auto sent = peers::try_send_msg_internal_now(*shared_, packet, dst, traffic_recorder_.get(), record_later);
  if (sent && record_later) {
    count_later = PendingIpSend{std::nullopt, record_later->dst, record_later->type, record_later->length};
  }
  return sent;
}

awaitable<CommonResult<void>> PeerManager::send_msg_internal(tunnel::ZCPacket packet, std::uint32_t dst,
                                                             TrafficRecorder* recorder) {
  co_return co_await peers::send_msg_internal(*shared_, std::move(packet), dst, recorder);
}

void PeerManager::mark_p2p_demand(std::uint32_t peer_id) { peers::mark_p2p_demand(*shared_, peer_id); }

bool PeerManager::has_directly_connected_conn(std::uint32_t peer_id) const {
  return peers::has_directly_connected_conn(*shared_, peer_id);
}

}  // namespace tarnwick::peers
