#include "tarnwick/peers/peer_map.hpp"

#include <algorithm>

#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::peers::peer_map";
constexpr std::uint32_t kMaxSelfDeliveries = 1024;

CommonError secret_key_error(std::string text) { return CommonError::SecretKeyError{std::move(text)}; }

boost::asio::awaitable<void> alive_conn_cleanup(std::string url, std::weak_ptr<PeerMap::AliveConns> weak,
                                                std::shared_ptr<PeerConnCloseNotifier> notifier, PeerConnId id) {
  if (auto sub = notifier->subscribe()) (void)co_await sub->recv();
  auto alive = weak.lock();
  if (!alive) co_return;
  std::size_t left = 0;
  {
    std::lock_guard lock(alive->mutex);
    auto it = alive->by_url.find(url);
    if (it != alive->by_url.end()) {
      std::erase(it->second, id);
      if (it->second.empty()) alive->by_url.erase(it);
    }
    left = alive->by_url.size();
  }
  if (velmora::log::enabled(velmora::log::Level::Debug, kLogTarget)) {
    velmora::log::event(velmora::log::Level::Debug, kLogTarget,
                        "peer conn is closed, current alive conns: " + std::to_string(left),
                        {{"conn_id", common::to_string(id)}});
  }
}

}  // namespace

CommonResult<void> check_own_network_conn(const global_ctx::GlobalCtx& ctx, const PeerConn& conn) {
  const config::NetworkIdentity own = ctx.config().get_network_identity();
  const config::NetworkIdentity peer = conn.get_network_identity();
  const api::instance::PeerConnInfo info = conn.get_conn_info();
  const auto secure = ctx.config().get_secure_mode();
  const bool secure_on = secure && secure->enabled();
  if (secure_on == info.noise_remote_static_pubkey().empty()) {
    return velmora::err(secret_key_error("same-network peers must use the same secure mode"));
  }
  const bool own_digest_set = !secret_digest_is_empty(own.network_secret_digest);
  // Read from the record as received: a digest of another length than 32 bytes has no place in the identity
  // above, yet a non-zero byte in it still makes it no empty digest, so the identities differ.
  const auto received = conn.info();
  const bool peer_digest_set = received && !secret_digest_is_empty(received->network_secret_digest());
  bool matches = false;
  if (own_digest_set && peer_digest_set) {
    matches = own == peer;
  } else if (own_digest_set && !conn.noise_result()) {
    // An empty digest in a legacy record proves nothing: the record travels in clear.
    matches = false;
  } else if (own_digest_set) {
    const auto noise = conn.noise_result();
    matches = own.network_name == peer.network_name && noise->secure_auth_level >= SecureAuthLevel::PeerVerified;
  } else {
    matches = own.network_name == peer.network_name;
  }
  if (!matches) return velmora::err(secret_key_error("network identity not match"));
  return {};
}

PeerMap::PeerMap(PacketSender packet_sender, global_ctx::GlobalCtxPtr global_ctx, boost::asio::any_io_executor ex,
                 std::uint32_t my_peer_id)
    : my_peer_id_(my_peer_id), packet_sender_(std::move(packet_sender)), global_ctx_(std::move(global_ctx)),
      executor_(std::move(ex)) {}

PeerMap::~PeerMap() {
  if (velmora::log::enabled(velmora::log::Level::Debug, kLogTarget)) {
    velmora::log::event(velmora::log::Level::Debug, kLogTarget, "PeerMap is dropped",
                        {{"my_peer_id", std::to_string(my_peer_id_)},
                         {"network", global_ctx_->config().get_network_identity().debug()}});
  }
}

boost::asio::awaitable<CommonResult<void>> PeerMap::add_new_peer_conn(PeerConnPtr conn) {
  const api::instance::PeerConnInfo info = conn->get_conn_info();
  if (info.is_client() && info.has_tunnel() && info.tunnel().has_remote_addr()) {
    auto url = velmora::net::Url::parse(info.tunnel().remote_addr().url());
    if (!url) {
      velmora::log::event(velmora::log::Level::Error, kLogTarget, "failed to parse url");
    } else {
      {
        std::lock_guard lock(alive_conns_->mutex);
        alive_conns_->by_url[url->as_str()].push_back(conn->conn_id());
      }
      velmora::async::spawn_detached(
          executor_, alive_conn_cleanup(url->as_str(), alive_conns_, conn->close_notifier(), conn->conn_id()),
          "alive conn cleanup");
    }
  }
  const std::uint32_t peer_id = conn->peer_id().value_or(0);
  if (auto known = peers_.get(peer_id)) {
    MeshPeerPtr peer = *known;
    co_return co_await peer->add_peer_conn(std::move(conn));
  }
  auto peer = std::make_shared<MeshPeer>(peer_id, packet_sender_, global_ctx_, executor_);
  auto added = co_await peer->add_peer_conn(std::move(conn));
  if (!added) co_return added;
  peers_.insert(peer_id, std::move(peer));
  global_ctx_->issue_event(global_ctx::event::PeerAdded{peer_id});
  co_return added;
}

void PeerMap::close_peer(std::uint32_t peer_id) {
  auto removed = peers_.remove(peer_id);
  auto room = peers_.room();
  if (room.buckets >= room.entries + 17) peers_.shrink();
  global_ctx_->issue_event(global_ctx::event::PeerRemoved{peer_id});
  std::vector<velmora::log::Field> fields{{"peer_id", std::to_string(peer_id)},
                                          {"has_old_value", removed ? "true" : "false"}};
  if (removed) fields.push_back({"peer_ref_counter", std::to_string(removed->use_count())});
  velmora::log::event(velmora::log::Level::Info, kLogTarget, "peer is closed", fields);
}

void PeerMap::clean_peer_without_conn() {
  std::vector<std::uint32_t> gone;
  for (std::uint32_t id : list_peers()) {
    auto peer = get_peer(id);
    if (!peer || peer->list_peer_conns().empty()) gone.push_back(id);
  }
  for (std::uint32_t id : gone) close_peer(id);
}

[[gnu::hot]]
MeshPeerPtr PeerMap::get_peer(std::uint32_t peer_id) const { return peers_.get(peer_id).value_or(nullptr); }

std::vector<std::uint32_t> PeerMap::list_peers() const {
  std::vector<std::uint32_t> ids;
  peers_.for_each([&](const std::uint32_t& id, const MeshPeerPtr&) { ids.push_back(id); });
  return ids;
}

std::vector<std::uint32_t> PeerMap::list_connected_peers() const {
  std::vector<std::uint32_t> ids;
  peers_.for_each([&](const std::uint32_t& id, const MeshPeerPtr& peer) {
    if (peer->has_open_conn()) ids.push_back(id);
  });
  return ids;
}

std::vector<api::instance::PeerConnInfo> PeerMap::list_peer_conns(std::uint32_t peer_id) const {
  auto peer = get_peer(peer_id);
  if (!peer) return {};
  return peer->list_peer_conns();
}

boost::asio::awaitable<CommonResult<void>> PeerMap::send_msg_directly(tunnel::ZCPacket packet, std::uint32_t peer_id) {
  if (peer_id == my_peer_id_) {
    // Straight into the receive channel while it has room and no earlier packet to ourselves still waits for room
    // (they stay in order): no task and no task switch for the common case.
    if (self_in_flight_->load() == 0) {
      auto queued = packet_sender_.try_send(std::move(packet));
      if (queued) co_return velmora::Result<void, CommonError>{};
      packet = std::move(queued.error().item);
    }
    // Bounded: a flood of packets to ourselves must not pile up tasks without end.
    if (self_in_flight_->fetch_add(1) >= kMaxSelfDeliveries) {
      self_in_flight_->fetch_sub(1);
      self_drops_->fetch_add(1);
      co_return velmora::Result<void, CommonError>{};
    }
    velmora::async::spawn_detached(
        executor_,
        [](PacketSender sender, tunnel::ZCPacket p,
           std::shared_ptr<std::atomic<std::uint32_t>> in_flight) -> boost::asio::awaitable<void> {
          auto sent = co_await sender.send(std::move(p));
          in_flight->fetch_sub(1);
          if (!sent) {
            VELMORA_LOG_ERROR(kLogTarget, "send msg to self failed: {}", sent.error().message());
          }
        }(packet_sender_, std::move(packet), self_in_flight_),
        "send to self");
    co_return velmora::Result<void, CommonError>{};
  }
  auto peer = get_peer(peer_id);
  if (!peer) {
    VELMORA_LOG_ERROR(kLogTarget, "no peer for dst_peer_id: {}", peer_id);
    co_return velmora::err(CommonError::RouteError{"peer map sengmsg directly no connected dst_peer_id: " +
                                                   std::to_string(peer_id)});
  }
  co_return co_await peer->send_msg(std::move(packet));
}

[[gnu::hot]]
std::optional<CommonResult<void>> PeerMap::try_send_msg_directly_now(tunnel::ZCPacket& packet, std::uint32_t peer_id) {
  if (peer_id == my_peer_id_) {
    // The same first step as send_msg_directly; a packet that must wait for room stays with the caller.
    if (self_in_flight_->load() != 0) return std::nullopt;
    auto queued = packet_sender_.try_send(std::move(packet));
    if (queued) return CommonResult<void>{};
    packet = std::move(queued.error().item);
    return std::nullopt;
  }
  auto peer = get_peer(peer_id);
  if (!peer) return std::nullopt;  // refused by send_msg_directly, with its log line
  return peer->try_send_msg_now(packet);
}

void PeerMap::add_route(RouteProviderPtr route) {
  std::lock_guard lock(routes_mutex_);
  const RouteProviderPtr* current = routes_.load(std::memory_order_relaxed);
  std::size_t held = 0;
  while (current[held]) ++held;
  auto list = std::make_unique<RouteProviderPtr[]>(held + 2);  // the new route, the current ones, the end mark
  list[0] = std::move(route);
  std::copy(current, current + held, list.get() + 1);
  // Kept before it is published, so that a failed push_back leaves the current list in place.
  const RouteProviderPtr* published = list.get();
  route_lists_.push_back(std::move(list));
  routes_.store(published, std::memory_order_release);
}

std::vector<RouteProviderPtr> PeerMap::routes_snapshot() const {
  std::vector<RouteProviderPtr> routes;
  for (const RouteProviderPtr* route = current_routes(); *route; ++route) routes.push_back(*route);
  return routes;
}

boost::asio::awaitable<std::optional<std::uint32_t>> PeerMap::get_gateway_peer_id(std::uint32_t dst,
                                                                                  NextHopPolicy policy) {
  if (dst == my_peer_id_) co_return dst;
  if (policy == NextHopPolicy::LeastHop && peers_.contains(dst)) co_return dst;
  for (const auto& route : routes_snapshot()) {
    if (auto hop = co_await route->get_next_hop_with_policy(dst, policy)) co_return hop;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint32_t>> PeerMap::get_peer_id_by_ipv4(boost::asio::ip::address_v4 addr) {
  for (const auto& route : routes_snapshot()) {
    if (auto id = co_await route->get_peer_id_by_ipv4(addr)) co_return id;
  }
  co_return std::nullopt;
}

std::optional<std::uint32_t> PeerMap::virtual_ip_owner_now(const boost::asio::ip::address& addr) const {
  for (const RouteProviderPtr* route = current_routes(); *route; ++route) {
    if (auto owner = (*route)->virtual_ip_owner_now(addr)) return owner;
  }
  return std::nullopt;
}

[[gnu::hot]]
PeerLookup PeerMap::try_peer_id_by_ipv4_now(boost::asio::ip::address_v4 addr, std::uint32_t& peer_id) const {
  // Asked on the current list itself, not a copy: the routes answer from their tables at once.
  for (const RouteProviderPtr* route = current_routes(); *route; ++route) {
    const PeerLookup answer = (*route)->try_peer_id_by_ipv4_now(addr, peer_id);
    if (answer != PeerLookup::Absent) return answer;
  }
  return PeerLookup::Absent;
}

boost::asio::awaitable<std::optional<std::uint32_t>> PeerMap::get_peer_id_by_ipv6(boost::asio::ip::address_v6 addr) {
  for (const auto& route : routes_snapshot()) {
    if (auto id = co_await route->get_peer_id_by_ipv6(addr)) co_return id;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::vector<api::instance::Route>> PeerMap::list_routes() {
  auto routes = routes_snapshot();
  if (routes.empty()) co_return std::vector<api::instance::Route>{};
  co_return co_await routes.front()->list_routes();
}

boost::asio::awaitable<std::optional<peer_rpc::RoutePeerInfo>> PeerMap::get_route_peer_info(std::uint32_t peer_id) {
  for (const auto& route : routes_snapshot()) {
    if (auto info = co_await route->get_peer_info(peer_id)) co_return info;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<PublicServerMark> PeerMap::get_route_public_server_mark(std::uint32_t peer_id) {
  for (const auto& route : routes_snapshot()) {
    auto mark = co_await route->get_public_server_mark(peer_id);
    if (mark != PublicServerMark::NoRecord) co_return mark;
  }
  co_return PublicServerMark::NoRecord;
}

std::map<std::string, std::vector<PeerConnId>> PeerMap::alive_conns() const {
  std::lock_guard lock(alive_conns_->mutex);
  return alive_conns_->by_url;
}

}  // namespace tarnwick::peers
