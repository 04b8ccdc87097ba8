#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/connector/peer_manager_direct_peers.hpp"

#include <algorithm>

#include "peer_rpc.svc.hpp"
#include "tarnwick/peers/foreign_network_client.hpp"
#include "tarnwick/peers/mesh_peer.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/ip_addr.hpp"

namespace tarnwick::connector {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "tarnwick::connector::direct";
constexpr auto kDemandWindow = std::chrono::seconds(30);

CommonError gone() {
  return CommonError(CommonError::DynamicError{common::Error::from_static("peer manager is gone")});
}

// NotFound when `map` holds no such connection; otherwise the close is queued with the peer.
CommonResult<void> close_in(const std::shared_ptr<peers::PeerMap>& map, std::uint32_t peer_id, const common::Uuid& id) {
  if (!map) return velmora::err(CommonError(CommonError::NotFound{}));
  auto peer = map->get_peer(peer_id);
  if (!peer) return velmora::err(CommonError(CommonError::NotFound{}));
  const auto ids = peer->conn_ids();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) return velmora::err(CommonError(CommonError::NotFound{}));
  peer->close_peer_conn(id);
  return {};
}

std::string result_text(const CommonResult<void>& r) { return r ? "Ok(())" : "Err(" + r.error().debug() + ")"; }

bool is_not_found(const CommonResult<void>& r) {
  return !r && std::holds_alternative<CommonError::NotFound>(r.error().value());
}

}  // namespace

asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>>
PeerManagerDirectPeers::add_client_tunnel(tunnel::TunnelPtr tunnel, bool is_directly_connected) {
  auto pm = peer_manager_.lock();
  if (!pm) co_return velmora::err(gone());
  auto added = co_await pm->add_client_tunnel(std::move(tunnel), is_directly_connected);
  if (!added) co_return velmora::err(std::move(added).error());
  co_return std::pair<std::uint32_t, common::Uuid>{added->first, added->second};
}

bool PeerManagerDirectPeers::has_live_connection_from(const std::string& url_text) {
  auto pm = peer_manager_.lock();
  if (!pm) return false;
  const auto alive = pm->get_peer_map()->alive_conns();
  auto it = alive.find(url_text);
  return it != alive.end() && !it->second.empty();
}

bool PeerManagerDirectPeers::has_directly_connected_conn(std::uint32_t peer_id) {
  auto pm = peer_manager_.lock();
  return pm && pm->has_directly_connected_conn(peer_id);
}

asio::awaitable<velmora::Result<std::pair<std::uint32_t, common::Uuid>, CommonError>>
PeerManagerDirectPeers::add_client_tunnel_with_hint(tunnel::TunnelPtr tunnel, std::optional<std::uint32_t> peer_id_hint) {
  auto pm = peer_manager_.lock();
  if (!pm) co_return velmora::err(gone());
  auto added = co_await pm->add_client_tunnel(std::move(tunnel), true, peer_id_hint);
  if (!added) co_return velmora::err(std::move(added).error());
  co_return std::pair<std::uint32_t, common::Uuid>{added->first, added->second};
}

asio::awaitable<CommonResult<void>> PeerManagerDirectPeers::close_peer_conn(std::uint32_t peer_id,
                                                                           common::Uuid conn_id) {
  auto pm = peer_manager_.lock();
  if (!pm) co_return velmora::err(gone());
  auto ret = close_in(pm->get_peer_map(), peer_id, conn_id);
  velmora::log::event(velmora::log::Level::Info, kTarget, "close_peer_conn in peer map: " + result_text(ret), {});
  if (!is_not_found(ret)) co_return ret;
  auto client = pm->get_foreign_network_client();
  ret = close_in(client ? client->get_peer_map() : nullptr, peer_id, conn_id);
  velmora::log::event(velmora::log::Level::Info, kTarget,
                      "close_peer_conn in foreign network client: " + result_text(ret), {});
  if (!is_not_found(ret)) co_return ret;
  // A connection that reached a member of a network this node hosts lives in that network's peer map.
  ret = velmora::err(CommonError(CommonError::NotFound{}));
  if (auto hosted = pm->get_foreign_network_manager()) {
    for (const auto& map : hosted->peer_maps_of_peer(peer_id)) {
      ret = close_in(map, peer_id, conn_id);
      if (!is_not_found(ret)) break;
    }
  }
  velmora::log::event(velmora::log::Level::Info, kTarget,
                      "close_peer_conn in foreign network manager done: " + result_text(ret), {});
  co_return ret;
}

std::shared_ptr<::peer_rpc::DirectConnectorRpc> PeerManagerDirectPeers::direct_connector_rpc(std::uint32_t dst_peer_id) {
  auto pm = peer_manager_.lock();
  if (!pm) return nullptr;
  const std::string& network = pm->get_global_ctx()->network_identity().network_name;
  auto scoped = std::make_shared<rpc::ScopedRpcClient>(
      pm->get_peer_rpc_mgr()->client().scoped(pm->my_peer_id(), dst_peer_id, network));
  return std::make_shared<::peer_rpc::DirectConnectorRpcClient>(std::move(scoped), network);
}

bool PeerManagerDirectPeers::is_own_address(const tunnel::SocketAddr& addr, bool udp) {
  auto pm = peer_manager_.lock();
  if (!pm) return false;
  auto ip = velmora::net::parse_ip_addr(addr.address().to_string());
  if (!ip) return false;
  const std::uint32_t scope = addr.address().is_v6() ? addr.address().to_v6().scope_id() : 0;
  return pm->get_global_ctx()->should_deny_proxy(velmora::net::SocketAddr{*ip, addr.port(), scope}, udp);
}

std::uint32_t PeerManagerDirectPeers::my_peer_id() {
  auto pm = peer_manager_.lock();
  return pm ? pm->my_peer_id() : 0;
}

asio::awaitable<std::vector<::api::instance::Route>> PeerManagerDirectPeers::list_routes() {
  auto pm = peer_manager_.lock();
  if (!pm) co_return std::vector<::api::instance::Route>{};
  auto routes = co_await pm->list_routes();
  co_return routes;
}

bool PeerManagerDirectPeers::is_recent_unconnected_peer(std::uint32_t peer_id, velmora::async::MonoTime now) {
  auto pm = peer_manager_.lock();
  if (!pm || pm->has_directly_connected_conn(peer_id)) return false;
  for (const auto& [id, last] : pm->p2p_demands()) {
    if (id == peer_id) return now <= last || now - last <= kDemandWindow;
  }
  return false;
}

}  // namespace tarnwick::connector
