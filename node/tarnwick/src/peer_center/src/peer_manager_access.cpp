#include "tarnwick/peer_center/peer_manager_access.hpp"

namespace tarnwick::peer_center {

boost::asio::awaitable<peer_rpc::PeerInfoForGlobalMap> PeerManagerPeerAccess::list_direct_peers() {
  peer_rpc::PeerInfoForGlobalMap out;
  auto pm = peer_manager_.lock();
  if (!pm) co_return out;
  auto map = pm->get_peer_map();
  for (auto peer_id : map->list_peers()) add_direct_peer(out, peer_id, map->list_peer_conns(peer_id));
  co_return out;
}

std::weak_ptr<rpc::PeerRpcManager> PeerManagerPeerAccess::rpc_manager() const {
  auto pm = peer_manager_.lock();
  if (!pm) return {};
  return pm->get_peer_rpc_mgr();
}

boost::asio::awaitable<std::vector<api::instance::Route>> PeerManagerPeerAccess::list_routes() {
  auto pm = peer_manager_.lock();
  if (!pm) co_return std::vector<api::instance::Route>{};
  co_return co_await pm->list_routes();
}

}  // namespace tarnwick::peer_center
