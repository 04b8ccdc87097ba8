#include "tarnwick/peer_center/peer_manager_access.hpp"

#include "tarnwick/peers/foreign_network_client.hpp"

namespace tarnwick::peer_center {

boost::asio::awaitable<peer_rpc::PeerInfoForGlobalMap> PeerManagerPeerAccess::list_direct_peers() {
  peer_rpc::PeerInfoForGlobalMap out;
  auto pm = peer_manager_.lock();
  if (!pm) co_return out;
  // The peers of the own peer map, then those reached through public nodes of other networks (the foreign-network
  // client's): the route counts both as direct peers, so their links are reported too. A peer both maps know takes
  // the own map's connections.
  auto own = pm->get_peer_map();
  for (auto peer_id : own->list_peers()) add_direct_peer(out, peer_id, own->list_peer_conns(peer_id));
  if (auto client = pm->get_foreign_network_client()) {
    auto via_public = client->get_peer_map();
    for (auto peer_id : via_public->list_peers()) {
      if (!own->get_peer(peer_id)) add_direct_peer(out, peer_id, via_public->list_peer_conns(peer_id));
    }
  }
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
