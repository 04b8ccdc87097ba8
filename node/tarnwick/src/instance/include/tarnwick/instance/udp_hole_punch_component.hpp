#pragma once
// The UDP hole puncher of a full node: built with the instance's components over its peer manager, started by the
// instance's run (unless disable_udp_hole_punching), which registers the UdpHolePunchRpc service under the network
// name and starts the punch task loop on the instance's executor.
//
// Threads: built and started on the instance's scheduler.

#include <memory>

#include "tarnwick/instance/components.hpp"
#include "tarnwick/udp_hole_punch/hole_punch_connector.hpp"

namespace tarnwick::instance {

class UdpHolePunchComponent final : public BackgroundComponent {
 public:
  UdpHolePunchComponent(const PeerManagerPtr& peer_manager, boost::asio::any_io_executor executor);
  std::string_view name() const override { return "UDP hole punching"; }
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;

  const std::shared_ptr<udp_hole_punch::UdpHolePunchConnector>& connector() const { return connector_; }

 private:
  std::shared_ptr<udp_hole_punch::UdpHolePunchConnector> connector_;
};

}  // namespace tarnwick::instance
