#pragma once
// The management services a running instance publishes in its launcher: the peer manager's own services (peers,
// routes, credentials), and the instance's queries of its port forwards, mapped listeners, VPN portal and configuration. Every service holds the
// instance's parts weakly: a service that outlives its instance answers "<component> not available".

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api_config.svc.hpp"
#include "api_instance.svc.hpp"
#include "peer_rpc.svc.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/instance/components.hpp"
#include "tarnwick/instance/config_patcher.hpp"
#include "tarnwick/peers/credential_manage_service.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_manager_rpc_service.hpp"

namespace tarnwick::launcher {

class PortForwardService final : public ::api::instance::PortForwardManageRpc {
 public:
  explicit PortForwardService(std::weak_ptr<global_ctx::GlobalCtx> ctx) : ctx_(std::move(ctx)) {}
  proto::RpcTask<::api::instance::ListPortForwardResponse> list_port_forward(
      proto::BaseController controller, ::api::instance::ListPortForwardRequest request) override;

 private:
  std::weak_ptr<global_ctx::GlobalCtx> ctx_;
};

class MappedListenerService final : public ::api::instance::MappedListenerManageRpc {
 public:
  explicit MappedListenerService(std::weak_ptr<global_ctx::GlobalCtx> ctx) : ctx_(std::move(ctx)) {}
  proto::RpcTask<::api::instance::ListMappedListenerResponse> list_mapped_listener(
      proto::BaseController controller, ::api::instance::ListMappedListenerRequest request) override;

 private:
  std::weak_ptr<global_ctx::GlobalCtx> ctx_;
};

class VpnPortalService final : public ::api::instance::VpnPortalRpc {
 public:
  VpnPortalService(std::weak_ptr<peers::PeerManager> peer_manager, std::weak_ptr<instance::VpnPortal> portal)
      : peer_manager_(std::move(peer_manager)), portal_(std::move(portal)) {}
  proto::RpcTask<::api::instance::GetVpnPortalInfoResponse> get_vpn_portal_info(
      proto::BaseController controller, ::api::instance::GetVpnPortalInfoRequest request) override;

 private:
  std::weak_ptr<peers::PeerManager> peer_manager_;
  std::weak_ptr<instance::VpnPortal> portal_;
};

// get_config answers the instance's whole current configuration as a NetworkConfig; patch_config applies the patch
// to the running instance.
class ConfigService final : public ::api::config::ConfigRpc {
 public:
  ConfigService(std::weak_ptr<global_ctx::GlobalCtx> ctx, std::shared_ptr<instance::InstanceConfigPatcher> patcher)
      : ctx_(std::move(ctx)), patcher_(std::move(patcher)) {}
  proto::RpcTask<::api::config::PatchConfigResponse> patch_config(proto::BaseController controller,
                                                                  ::api::config::PatchConfigRequest request) override;
  proto::RpcTask<::api::config::GetConfigResponse> get_config(proto::BaseController controller,
                                                              ::api::config::GetConfigRequest request) override;

 private:
  std::weak_ptr<global_ctx::GlobalCtx> ctx_;
  std::shared_ptr<instance::InstanceConfigPatcher> patcher_;
};

struct InstanceApiService {
  std::shared_ptr<peers::PeerManagerRpcService> peer_manage;
  std::shared_ptr<VpnPortalService> vpn_portal;
  std::shared_ptr<ConfigService> config;
  std::shared_ptr<PortForwardService> port_forward;
  std::shared_ptr<MappedListenerService> mapped_listener;
  // Minting, listing and revoking the credentials of this instance (an admin node: one with a network secret).
  std::shared_ptr<peers::CredentialManageService> credential_manage;
  // The configured connectors with their state; absent while the instance runs no connector manager.
  std::shared_ptr<::api::instance::ConnectorManageRpc> connector_manage;
  // The ACL statistics and the port whitelists.
  std::shared_ptr<::api::instance::AclManageRpc> acl_manage;
  // The counters of the instance's statistics manager.
  std::shared_ptr<::api::instance::StatsRpc> stats;
  // The global peer map the instance's peer center holds; absent while the instance runs no peer center.
  std::shared_ptr<peer_rpc::PeerCenterRpc> peer_center;
  // The connection listings of the instance's proxies by domain ("tcp", "kcp_src", "kcp_dst", "quic_src",
  // "quic_dst"); a domain is missing while the instance runs no proxy of that kind.
  std::map<std::string, std::shared_ptr<::api::instance::TcpProxyRpc>, std::less<>> tcp_proxies;

  // One accessor per management service, in the order the management API asks for them; each answers the
  // instance's own implementation, or null while the instance runs none.
  std::shared_ptr<::api::instance::PeerManageRpc> get_peer_manage_service() const { return peer_manage; }
  std::shared_ptr<::api::instance::ConnectorManageRpc> get_connector_manage_service() const {
    return connector_manage;
  }
  std::shared_ptr<::api::instance::MappedListenerManageRpc> get_mapped_listener_manage_service() const {
    return mapped_listener;
  }
  std::shared_ptr<::api::instance::VpnPortalRpc> get_vpn_portal_service() const { return vpn_portal; }
  std::shared_ptr<::api::instance::TcpProxyRpc> get_proxy_rpc_service(std::string_view domain) const {
    auto it = tcp_proxies.find(domain);
    return it == tcp_proxies.end() ? nullptr : it->second;
  }
  std::shared_ptr<::api::instance::AclManageRpc> get_acl_manage_service() const { return acl_manage; }
  std::shared_ptr<::api::instance::PortForwardManageRpc> get_port_forward_manage_service() const {
    return port_forward;
  }
  std::shared_ptr<::api::instance::StatsRpc> get_stats_service() const { return stats; }
  std::shared_ptr<::api::config::ConfigRpc> get_config_service() const { return config; }
  std::shared_ptr<peer_rpc::PeerCenterRpc> get_peer_center_service() const { return peer_center; }
  std::shared_ptr<::api::instance::CredentialManageRpc> get_credential_manage_service() const {
    return credential_manage;
  }
};

}  // namespace tarnwick::launcher
