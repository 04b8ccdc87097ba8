#pragma once
// The management services the portal serves, each a thin handler over the instance manager. A call that acts on
// one instance names it by id or by instance name, or names none and so takes the node's only instance; the
// handler then forwards the call to that instance's own service unchanged.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "tarnwick/instance_manager/instance_manager.hpp"
#include "api_manage.pb.h"
#include "tarnwick/launcher/api_service.hpp"
#include "tarnwick/launcher/network_instance.hpp"
#include "tarnwick/rpc/service_registry.hpp"
#include "tarnwick/rpc_service/instance_manage.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::portal {

// The instance's management services; "Instance not found or API service not available", "No instance matches
// the selector" or "<n> instances match the selector, please specify the instance ID" otherwise.
velmora::Result<std::shared_ptr<launcher::InstanceApiService>, std::string> resolve_api_instance(
    const instance_manager::NetworkInstanceManager& manager, const ::api::instance::InstanceIdentifier* identifier);

// The same choice with the chosen instance's id and configuration permission.
struct ResolvedInstance {
  common::Uuid id;
  std::shared_ptr<launcher::InstanceApiService> api;
  launcher::ConfigPermission permission;
};
velmora::Result<ResolvedInstance, std::string> resolve_instance(
    const instance_manager::NetworkInstanceManager& manager, const ::api::instance::InstanceIdentifier* identifier);

// Replaces every secret value a configuration carries (network secret, private key, group secrets) by a mask; a
// value not set stays unset. ConfigRpc's get_config answers a READ_ONLY instance's configuration so.
void mask_config_secrets(::api::manage::NetworkConfig& config);

// The domains of the five TcpProxyRpc entries, one per proxy kind.
inline constexpr const char* kTcpProxyDomains[] = {"tcp", "kcp_src", "kcp_dst", "quic_src", "quic_dst"};

// Registers, in this order, each replacing an earlier entry of the same key: PeerManageRpc, ConnectorManageRpc,
// MappedListenerManageRpc, VpnPortalRpc, TcpProxyRpc once per proxy domain, AclManageRpc, PortForwardManageRpc,
// StatsRpc, LoggerRpc, ConfigRpc, WebClientService, PeerCenterRpc and CredentialManageRpc. `executor` runs the
// instances that WebClientService starts; `hooks` are its run and remove hooks (none by default, as the portal's).
void register_api_services(const std::shared_ptr<instance_manager::NetworkInstanceManager>& manager,
                           rpc::ServiceRegistry& registry, const boost::asio::any_io_executor& executor,
                           rpc_service::WebClientHooks hooks = rpc_service::kDefaultWebClientHooks);

}  // namespace tarnwick::portal
