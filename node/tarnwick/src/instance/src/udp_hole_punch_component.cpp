#include "tarnwick/instance/udp_hole_punch_component.hpp"

#include <boost/asio/this_coro.hpp>

#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/rpc/peer_rpc.hpp"

namespace tarnwick::instance {

UdpHolePunchComponent::UdpHolePunchComponent(const PeerManagerPtr& peer_manager, boost::asio::any_io_executor executor)
    : connector_(std::make_shared<udp_hole_punch::UdpHolePunchConnector>(
          std::make_shared<udp_hole_punch::PeerManagerPunchLink>(peer_manager), std::move(executor))) {}

asio_void UdpHolePunchComponent::start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) {
  auto executor = co_await boost::asio::this_coro::executor;
  connector_->run(*peer_manager->get_peer_rpc_mgr()->server().registry(), ctx->network_identity().network_name,
                  executor);
  co_return velmora::Result<void, common::Error>{};
}

}  // namespace tarnwick::instance
