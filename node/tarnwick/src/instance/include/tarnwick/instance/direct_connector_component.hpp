#pragma once
// The direct connector manager of a full node: built with the instance's components (its shared data and task
// loop over the peer manager), started by the instance's run, which registers the DirectConnectorRpc service the
// peers ask for this node's addresses and hole punches, then starts the loop on the instance's executor.
//
// Threads: built and started on the instance's scheduler.

#include <memory>

#include "tarnwick/connector/direct_connector_manager.hpp"
#include "tarnwick/instance/components.hpp"

namespace tarnwick::instance {

class DirectConnectorComponent final : public BackgroundComponent {
 public:
  DirectConnectorComponent(const global_ctx::GlobalCtxPtr& ctx, const PeerManagerPtr& peer_manager);
  std::string_view name() const override { return "direct connector manager"; }
  asio_void start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) override;

  const std::shared_ptr<connector::DirectConnectorManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<connector::DirectConnectorManager> manager_;
};

}  // namespace tarnwick::instance
