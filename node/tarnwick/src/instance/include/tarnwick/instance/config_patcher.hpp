#pragma once
// A configuration patch applied to a running instance: checks first, then each setting in a fixed order, written
// into the configuration and handed to the component that holds it, then the ConfigPatched event. Not a
// transaction: a failing step ends the patch and what came before it stays applied.
//
// Holds every part weakly; a part that is gone fails its step with "<part> not available".

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "tarnwick/common/error.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/instance/components.hpp"
#include "tarnwick/proto/messages.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::instance {

class InstanceConfigPatcher {
 public:
  InstanceConfigPatcher(std::weak_ptr<global_ctx::GlobalCtx> ctx, std::weak_ptr<Socks5Gateway> socks5,
                        std::weak_ptr<peers::PeerManager> peer_manager,
                        std::weak_ptr<ManualConnectorManager> connectors, std::weak_ptr<AclFilter> acl_filter)
      : ctx_(std::move(ctx)), socks5_(std::move(socks5)), peer_manager_(std::move(peer_manager)),
        connectors_(std::move(connectors)), acl_filter_(std::move(acl_filter)) {}

  boost::asio::awaitable<velmora::Result<void, common::Error>> patch_config(
      const ::api::config::PatchConfigRequest& request);

 private:
  using StepResult = velmora::Result<void, common::Error>;
  using Patch = ::api::config::InstanceConfigPatch;
  // What the checks found that a later step applies (defined beside the steps).
  struct CheckedPatch;

  // The steps of a patch, in the order patch_config runs them. Nothing changes before check_patch passes.
  static velmora::Result<CheckedPatch, common::Error> check_patch(const Patch& patch, config::ConfigLoader& cfg);
  boost::asio::awaitable<StepResult> patch_port_forwards(const Patch& patch, config::ConfigLoader& cfg);
  boost::asio::awaitable<StepResult> patch_acl(const Patch& patch, config::ConfigLoader& cfg);
  static StepResult patch_proxy_networks(const Patch& patch, config::ConfigLoader& cfg);
  static StepResult patch_routes(const Patch& patch, config::ConfigLoader& cfg);
  boost::asio::awaitable<StepResult> patch_exit_nodes(const Patch& patch, config::ConfigLoader& cfg);
  static StepResult patch_mapped_listeners(const Patch& patch, config::ConfigLoader& cfg);
  boost::asio::awaitable<StepResult> patch_connectors(const Patch& patch);
  // The scalar settings, then the ConfigPatched event.
  static StepResult patch_scalars(const Patch& patch, global_ctx::GlobalCtx& ctx, config::ConfigLoader& cfg,
                                  const CheckedPatch& checked);

  std::weak_ptr<global_ctx::GlobalCtx> ctx_;
  std::weak_ptr<Socks5Gateway> socks5_;
  std::weak_ptr<peers::PeerManager> peer_manager_;
  std::weak_ptr<ManualConnectorManager> connectors_;
  std::weak_ptr<AclFilter> acl_filter_;
  // The public-IPv6 provider's reconcile loop, once a patch switched the role on without a prefix.
  velmora::async::TaskHandle<void> public_ipv6_provider_loop_;
};

}  // namespace tarnwick::instance
