#pragma once
// The TCP hole puncher of a full node: built with the instance's components over its peer manager, started by the
// instance's run (unless disable_tcp_hole_punching), which starts the punch task loop on the instance's executor
// and registers the TcpHolePunchRpc service under the network name.
//
// Threads: built and started on the instance's scheduler.

#include <memory>

#include "tarnwick/instance/components.hpp"
#include "tarnwick/tcp_hole_punch/tcp_hole_punch.hpp"

namespace tarnwick::instance {

class TcpHolePunchComponent final : public BackgroundComponent {
 public:
  TcpHolePunchComponent(const PeerManagerPtr& peer_manager, boost::asio::any_io_executor executor);
  std::string_view name() const override { return "TCP hole punching"; }
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;

 private:
  std::shared_ptr<tcp_hole_punch::TcpHolePunchConnector> connector_;
};

}  // namespace tarnwick::instance
