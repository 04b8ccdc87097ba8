#include "tarnwick/instance/direct_connector_component.hpp"

#include <boost/asio/this_coro.hpp>

#include "tarnwick/connector/peer_manager_direct_peers.hpp"
#include "tarnwick/peer_rpc_service/direct_connector_rpc.hpp"
#include "tarnwick/peers/peer_manager.hpp"

namespace tarnwick::instance {

DirectConnectorComponent::DirectConnectorComponent(const global_ctx::GlobalCtxPtr& ctx,
                                                   const PeerManagerPtr& peer_manager) {
  auto peers = std::make_shared<connector::PeerManagerDirectPeers>(peer_manager);
  manager_ = std::make_shared<connector::DirectConnectorManager>(ctx, peers, peers,
                                                                 peer_manager->get_p2p_demand_signal());
}

asio_void DirectConnectorComponent::start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) {
  auto handler = std::make_shared<peer_rpc_service::DirectConnectorRpcHandler>(
      ctx, std::make_shared<peer_rpc_service::CollectorIpSource>(ctx));
  peer_rpc_service::register_direct_connector_rpc(*peer_manager->get_peer_rpc_mgr()->server().registry(),
                                                  std::move(handler), ctx->network_identity().network_name);
  manager_->start(co_await boost::asio::this_coro::executor);
  co_return velmora::Result<void, common::Error>{};
}

}  // namespace tarnwick::instance
