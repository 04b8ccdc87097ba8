#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/udp_hole_punch/punch_peer_link.hpp"

#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_map.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"

namespace tarnwick::udp_hole_punch {
namespace asio = boost::asio;
namespace {

constexpr auto kDemandWindow = std::chrono::seconds(30);

Error gone() { return Error::from_static("peer manager is gone"); }

}  // namespace

PeerManagerPunchLink::PeerManagerPunchLink(std::weak_ptr<peers::PeerManager> peer_manager)
    : peer_manager_(std::move(peer_manager)) {
  if (auto pm = peer_manager_.lock()) global_ctx_ = pm->get_global_ctx();
}

std::uint32_t PeerManagerPunchLink::my_peer_id() {
  auto pm = peer_manager_.lock();
  return pm ? pm->my_peer_id() : 0;
}

asio::awaitable<Outcome<void>> PeerManagerPunchLink::add_tunnel_as_server(tunnel::TunnelPtr tunnel) {
  auto pm = peer_manager_.lock();
  if (!pm) co_return velmora::err(gone());
  auto added = co_await pm->add_tunnel_as_server(std::move(tunnel), false);
  if (!added) co_return velmora::err(Error::from_source(std::move(added).error()));
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<void>> PeerManagerPunchLink::add_client_tunnel(tunnel::TunnelPtr tunnel,
                                                                       std::uint32_t dst_peer_id) {
  auto pm = peer_manager_.lock();
  if (!pm) co_return velmora::err(gone());
  auto added = co_await pm->add_client_tunnel(std::move(tunnel), false, dst_peer_id);
  if (!added) co_return velmora::err(Error::from_source(std::move(added).error()));
  co_return Outcome<void>{};
}

asio::awaitable<std::vector<::api::instance::Route>> PeerManagerPunchLink::list_routes() {
  auto pm = peer_manager_.lock();
  if (!pm) co_return std::vector<::api::instance::Route>{};
  auto routes = co_await pm->list_routes();
  co_return routes;
}

asio::awaitable<std::optional<std::uint64_t>> PeerManagerPunchLink::routes_stamp() {
  auto pm = peer_manager_.lock();
  if (!pm) co_return std::nullopt;
  auto route = pm->get_route();
  if (!route) co_return std::nullopt;
  const auto updated = co_await route->get_peer_info_last_update_time();
  co_return static_cast<std::uint64_t>(updated.time_since_epoch().count());
}

std::shared_ptr<velmora::async::Notifier> PeerManagerPunchLink::routes_changes() {
  auto pm = peer_manager_.lock();
  if (!pm) return nullptr;
  auto route = pm->get_route();
  return route ? route->peer_info_changes() : nullptr;
}

bool PeerManagerPunchLink::has_peer(std::uint32_t peer_id) {
  auto pm = peer_manager_.lock();
  return pm && pm->get_peer_map()->get_peer(peer_id) != nullptr;
}

bool PeerManagerPunchLink::is_recent_unconnected_peer(std::uint32_t peer_id, velmora::async::MonoTime now) {
  auto pm = peer_manager_.lock();
  if (!pm || pm->has_directly_connected_conn(peer_id)) return false;
  for (const auto& [id, last] : pm->p2p_demands()) {
    if (id == peer_id) return now <= last || now - last <= kDemandWindow;
  }
  return false;
}

std::shared_ptr<::peer_rpc::UdpHolePunchRpc> PeerManagerPunchLink::udp_hole_punch_rpc(std::uint32_t dst_peer_id) {
  auto pm = peer_manager_.lock();
  if (!pm) return nullptr;
  const std::string& network = pm->get_global_ctx()->network_identity().network_name;
  auto scoped = std::make_shared<rpc::ScopedRpcClient>(
      pm->get_peer_rpc_mgr()->client().scoped(pm->my_peer_id(), dst_peer_id, network));
  return std::make_shared<::peer_rpc::UdpHolePunchRpcClient>(std::move(scoped), network);
}

std::shared_ptr<::peer_rpc::TcpHolePunchRpc> PeerManagerPunchLink::tcp_hole_punch_rpc(std::uint32_t dst_peer_id) {
  auto pm = peer_manager_.lock();
  if (!pm) return nullptr;
  const std::string& network = pm->get_global_ctx()->network_identity().network_name;
  auto scoped = std::make_shared<rpc::ScopedRpcClient>(
      pm->get_peer_rpc_mgr()->client().scoped(pm->my_peer_id(), dst_peer_id, network));
  return std::make_shared<::peer_rpc::TcpHolePunchRpcClient>(std::move(scoped), network);
}

}  // namespace tarnwick::udp_hole_punch
