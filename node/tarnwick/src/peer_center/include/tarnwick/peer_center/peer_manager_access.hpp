#pragma once
// The peer center of the instance's own network reaches it through its peer manager (held weakly, so that the
// peer center never keeps a released manager or its RPC manager alive).

#include <memory>

#include "tarnwick/peer_center/peer_center.hpp"
#include "tarnwick/peers/peer_manager.hpp"

namespace tarnwick::peer_center {

class PeerManagerPeerAccess final : public PeerCenterPeerAccess {
 public:
  explicit PeerManagerPeerAccess(const peers::PeerManagerPtr& peer_manager)
      : peer_manager_(peer_manager), my_peer_id_(peer_manager->my_peer_id()), ctx_(peer_manager->get_global_ctx()) {}

  // The peers with connections, of the own peer map and of the foreign-network client's, each with its least
  // connection latency.
  boost::asio::awaitable<peer_rpc::PeerInfoForGlobalMap> list_direct_peers() override;
  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  global_ctx::GlobalCtxPtr global_ctx() const override { return ctx_; }
  std::weak_ptr<rpc::PeerRpcManager> rpc_manager() const override;
  boost::asio::awaitable<std::vector<api::instance::Route>> list_routes() override;

 private:
  std::weak_ptr<peers::PeerManager> peer_manager_;
  std::uint32_t my_peer_id_;
  global_ctx::GlobalCtxPtr ctx_;
};

}  // namespace tarnwick::peer_center
