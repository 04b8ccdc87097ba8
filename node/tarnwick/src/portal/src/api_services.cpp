#include "tarnwick/portal/api_services.hpp"

#include <algorithm>

#include "api_config.svc.hpp"
#include "api_instance.svc.hpp"
#include "api_logger.svc.hpp"
#include "api_manage.svc.hpp"
#include "peer_rpc.svc.hpp"
#include "tarnwick/config/config_export.hpp"
#include "tarnwick/launcher/network_config.hpp"
#include "tarnwick/logging/logging_setup.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "tarnwick/rpc_service/instance_manage.hpp"
#include "velmora/async/task.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::portal {
namespace {

namespace asio = boost::asio;
using ManagerPtr = std::shared_ptr<instance_manager::NetworkInstanceManager>;
using proto::BaseController;
using proto::RpcError;
using proto::RpcTask;

common::Uuid uuid_of(const ::common::UUID& message) { return peers::uuid_from_pb(message); }
::common::UUID message_of(const common::Uuid& id) { return peers::uuid_to_pb(id); }

std::vector<common::Uuid> uuids_of(const google::protobuf::RepeatedPtrField<::common::UUID>& messages) {
  std::vector<common::Uuid> out;
  for (const auto& m : messages) out.push_back(uuid_of(m));
  return out;
}

template <class Request>
const ::api::instance::InstanceIdentifier* identifier_of(const Request& request) {
  return request.has_instance() ? &request.instance() : nullptr;
}

// The portal serves its clients on threads of its own. What acts on an instance or changes the instance manager
// runs on the node's scheduler, where it always ran (an instance's services are written for calls from there),
// awaited by the client's thread; reads of the manager's locked map and of configurations run where they are asked.
template <class T>
RpcTask<T> on_node(asio::any_io_executor node, RpcTask<T> op) {
  auto task = velmora::async::spawn(node, std::move(op), "management call");
  auto outcome = co_await task.join();
  if (!outcome) co_return velmora::err(RpcError::execution("management call ended: " + outcome.error().message));
  co_return std::move(outcome).value();
}

// Forwards one method to the chosen instance's own service `member` of InstanceApiService.
#define TARNWICK_FORWARD(member, method, Request, Response)                                                         \
  RpcTask<Response> method(BaseController controller, Request request) override {                                   \
    auto here = [](ManagerPtr manager, BaseController control, Request asked) -> RpcTask<Response> {                  \
      auto api = resolve_api_instance(*manager, identifier_of(asked));                                              \
      if (!api) co_return velmora::err(RpcError::execution(api.error()));                                           \
      auto service = (*api)->member;                                                                                \
      if (!service) co_return velmora::err(RpcError::execution("Instance not found or API service not available")); \
      auto result = co_await service->method(std::move(control), std::move(asked));                                 \
      co_return result;                                                                                             \
    };                                                                                                              \
    auto op = here(manager_, std::move(controller), std::move(request));                                            \
    auto result = co_await on_node(node_, std::move(op));                                                           \
    co_return result;                                                                                               \
  }

// The same, answered on the client's thread: for services that read only state locked for any thread.
#define TARNWICK_FORWARD_HERE(member, method, Request, Response)                                                   \
  RpcTask<Response> method(BaseController controller, Request request) override {                                   \
    auto api = resolve_api_instance(*manager_, identifier_of(request));                                             \
    if (!api) co_return velmora::err(RpcError::execution(api.error()));                                             \
    auto service = (*api)->member;                                                                                  \
    if (!service) co_return velmora::err(RpcError::execution("Instance not found or API service not available"));   \
    auto result = co_await service->method(std::move(controller), std::move(request));                               \
    co_return result;                                                                                               \
  }

class PeerManageHandler final : public ::api::instance::PeerManageRpc {
 public:
  PeerManageHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_peer_manage_service(), list_peer, ::api::instance::ListPeerRequest,
                   ::api::instance::ListPeerResponse)
  TARNWICK_FORWARD(get_peer_manage_service(), list_public_ipv6_info, ::api::instance::ListPublicIpv6InfoRequest,
                   ::api::instance::ListPublicIpv6InfoResponse)
  TARNWICK_FORWARD(get_peer_manage_service(), list_route, ::api::instance::ListRouteRequest,
                   ::api::instance::ListRouteResponse)
  TARNWICK_FORWARD(get_peer_manage_service(), dump_route, ::api::instance::DumpRouteRequest,
                   ::api::instance::DumpRouteResponse)
  TARNWICK_FORWARD(get_peer_manage_service(), list_foreign_network, ::api::instance::ListForeignNetworkRequest,
                   ::api::instance::ListForeignNetworkResponse)
  TARNWICK_FORWARD(get_peer_manage_service(), list_global_foreign_network,
                   ::api::instance::ListGlobalForeignNetworkRequest, ::api::instance::ListGlobalForeignNetworkResponse)
  TARNWICK_FORWARD(get_peer_manage_service(), show_node_info, ::api::instance::ShowNodeInfoRequest,
                   ::api::instance::ShowNodeInfoResponse)
  TARNWICK_FORWARD(get_peer_manage_service(), get_foreign_network_summary,
                   ::api::instance::GetForeignNetworkSummaryRequest, ::api::instance::GetForeignNetworkSummaryResponse)

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class MappedListenerHandler final : public ::api::instance::MappedListenerManageRpc {
 public:
  MappedListenerHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_mapped_listener_manage_service(), list_mapped_listener,
                   ::api::instance::ListMappedListenerRequest, ::api::instance::ListMappedListenerResponse)

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class VpnPortalHandler final : public ::api::instance::VpnPortalRpc {
 public:
  VpnPortalHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_vpn_portal_service(), get_vpn_portal_info, ::api::instance::GetVpnPortalInfoRequest,
                   ::api::instance::GetVpnPortalInfoResponse)

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class PortForwardHandler final : public ::api::instance::PortForwardManageRpc {
 public:
  PortForwardHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_port_forward_manage_service(), list_port_forward, ::api::instance::ListPortForwardRequest,
                   ::api::instance::ListPortForwardResponse)

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class CredentialManageHandler final : public ::api::instance::CredentialManageRpc {
 public:
  CredentialManageHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_credential_manage_service(), generate_credential, ::api::instance::GenerateCredentialRequest,
                   ::api::instance::GenerateCredentialResponse)
  TARNWICK_FORWARD(get_credential_manage_service(), revoke_credential, ::api::instance::RevokeCredentialRequest,
                   ::api::instance::RevokeCredentialResponse)
  TARNWICK_FORWARD(get_credential_manage_service(), list_credentials, ::api::instance::ListCredentialsRequest,
                   ::api::instance::ListCredentialsResponse)

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class ConfigHandler final : public ::api::config::ConfigRpc {
 public:
  ConfigHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_config_service(), patch_config, ::api::config::PatchConfigRequest,
                   ::api::config::PatchConfigResponse)

  RpcTask<::api::config::GetConfigResponse> get_config(BaseController controller,
                                                       ::api::config::GetConfigRequest request) override {
    auto op = get_config_here(manager_, std::move(controller), std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

 private:
  static RpcTask<::api::config::GetConfigResponse> get_config_here(ManagerPtr manager, BaseController controller,
                                                                   ::api::config::GetConfigRequest request) {
    auto chosen = resolve_instance(*manager, identifier_of(request));
    if (!chosen) co_return velmora::err(RpcError::execution(chosen.error()));
    auto service = chosen->api->get_config_service();
    if (!service) co_return velmora::err(RpcError::execution("Instance not found or API service not available"));
    auto result = co_await service->get_config(std::move(controller), std::move(request));
    // A READ_ONLY configuration came from a file or the environment the API may not read: its secrets stay there.
    if (result && chosen->permission.read_only() && result->has_config()) {
      mask_config_secrets(*result->mutable_config());
    }
    co_return result;
  }

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class ConnectorManageHandler final : public ::api::instance::ConnectorManageRpc {
 public:
  ConnectorManageHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_connector_manage_service(), list_connector, ::api::instance::ListConnectorRequest,
                   ::api::instance::ListConnectorResponse)

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class AclManageHandler final : public ::api::instance::AclManageRpc {
 public:
  AclManageHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}
  TARNWICK_FORWARD(get_acl_manage_service(), get_acl_stats, ::api::instance::GetAclStatsRequest,
                   ::api::instance::GetAclStatsResponse)
  TARNWICK_FORWARD(get_acl_manage_service(), get_whitelist, ::api::instance::GetWhitelistRequest,
                   ::api::instance::GetWhitelistResponse)

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

class StatsHandler final : public ::api::instance::StatsRpc {
 public:
  // The statistics service reads only the instance's statistics manager, whose series are locked per shard for
  // any thread: its answers are made on the client's thread, so that a reply of 10,000 records is built, written
  // and freed on one thread (built on the node's scheduler it cost a hop there and back, and its memory was freed
  // far from where it was taken).
  explicit StatsHandler(ManagerPtr manager) : manager_(std::move(manager)) {}
  TARNWICK_FORWARD_HERE(get_stats_service(), get_stats, ::api::instance::GetStatsRequest,
                        ::api::instance::GetStatsResponse)
  TARNWICK_FORWARD_HERE(get_stats_service(), get_prometheus_stats, ::api::instance::GetPrometheusStatsRequest,
                        ::api::instance::GetPrometheusStatsResponse)

 private:
  ManagerPtr manager_;
};

#undef TARNWICK_FORWARD
#undef TARNWICK_FORWARD_HERE

// One handler per proxy domain: it lists the connections of the chosen instance's proxy of that kind.
class TcpProxyHandler final : public ::api::instance::TcpProxyRpc {
 public:
  TcpProxyHandler(ManagerPtr manager, asio::any_io_executor node, std::string domain)
      : manager_(std::move(manager)), node_(std::move(node)), domain_(std::move(domain)) {}

  RpcTask<::api::instance::ListTcpProxyEntryResponse> list_tcp_proxy_entry(
      BaseController controller, ::api::instance::ListTcpProxyEntryRequest request) override {
    auto op = list_here(manager_, domain_, std::move(controller), std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

 private:
  static RpcTask<::api::instance::ListTcpProxyEntryResponse> list_here(
      ManagerPtr manager, std::string domain, BaseController controller,
      ::api::instance::ListTcpProxyEntryRequest request) {
    auto api = resolve_api_instance(*manager, identifier_of(request));
    if (!api) co_return velmora::err(RpcError::execution(api.error()));
    auto service = (*api)->get_proxy_rpc_service(domain);
    if (!service) co_return velmora::err(RpcError::execution("TCP proxy service not found for " + domain));
    auto result = co_await service->list_tcp_proxy_entry(std::move(controller), std::move(request));
    co_return result;
  }

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
  std::string domain_;
};

// The global peer map of the node's only instance; reports are for the peer center itself, never for the portal.
class PeerCenterHandler final : public peer_rpc::PeerCenterRpc {
 public:
  PeerCenterHandler(ManagerPtr manager, asio::any_io_executor node) : manager_(std::move(manager)), node_(std::move(node)) {}

  RpcTask<peer_rpc::ReportPeersResponse> report_peers(BaseController, peer_rpc::ReportPeersRequest) override {
    co_return velmora::err(RpcError::execution("not implemented for management API"));
  }

  RpcTask<peer_rpc::GetGlobalPeerMapResponse> get_global_peer_map(
      BaseController controller, peer_rpc::GetGlobalPeerMapRequest request) override {
    auto op = get_here(manager_, std::move(controller), std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

 private:
  static RpcTask<peer_rpc::GetGlobalPeerMapResponse> get_here(ManagerPtr manager, BaseController controller,
                                                              peer_rpc::GetGlobalPeerMapRequest request) {
    auto api = resolve_api_instance(*manager, nullptr);
    if (!api) {
      if (api.error().find("please specify the instance ID") != std::string::npos) {
        co_return velmora::err(RpcError::execution(
            "PeerCenter management RPC cannot select an instance automatically when multiple instances are "
            "running; please use an API that allows specifying an instance identifier."));
      }
      co_return velmora::err(RpcError::execution(api.error()));
    }
    auto service = (*api)->get_peer_center_service();
    if (!service) co_return velmora::err(RpcError::execution("Instance not found or API service not available"));
    auto result = co_await service->get_global_peer_map(std::move(controller), std::move(request));
    co_return result;
  }

 private:
  ManagerPtr manager_;
  asio::any_io_executor node_;
};

// The node's file log level, changed through the logging set-up's reload channel.
class LoggerHandler final : public ::api::logger::LoggerRpc {
 public:
  RpcTask<::api::logger::SetLoggerConfigResponse> set_logger_config(
      BaseController, ::api::logger::SetLoggerConfigRequest request) override {
    auto changed = logging::change_file_log_level(level_text(request.level()));
    if (!changed) {
      const std::string_view reason = logging::to_string(changed.error());
      if (changed.error() == logging::FileLevelChangeError::NotInitialized) {
        co_return velmora::err(RpcError::execution(std::string(reason)));
      }
      VELMORA_LOG_WARN("tarnwick::rpc_service::logger", "Failed to send new log level to reloader: {}", reason);
      co_return velmora::err(RpcError::execution("Failed to update log level: " + std::string(reason)));
    }
    co_return ::api::logger::SetLoggerConfigResponse{};
  }

  RpcTask<::api::logger::GetLoggerConfigResponse> get_logger_config(BaseController,
                                                                    ::api::logger::GetLoggerConfigRequest) override {
    ::api::logger::GetLoggerConfigResponse response;
    // Before the logging set-up has stored its level there is no file level to report; "info" stands for it.
    response.set_level(level_of(logging::current_file_log_level().value_or("info")));
    co_return response;
  }

  static std::string level_text(int level) {
    switch (level) {
      case ::api::logger::Error: return "error";
      case ::api::logger::Warning: return "warn";
      case ::api::logger::Info: return "info";
      case ::api::logger::Debug: return "debug";
      case ::api::logger::Trace: return "trace";
      default: return "off";
    }
  }

  static ::api::logger::LoggerLevel level_of(std::string_view name) {
    const std::string text = velmora::ascii_lower(name);
    if (text == "off" || text == "disabled") return ::api::logger::Disabled;
    if (text == "error") return ::api::logger::Error;
    if (text == "warn" || text == "warning") return ::api::logger::Warning;
    if (text == "debug") return ::api::logger::Debug;
    if (text == "trace") return ::api::logger::Trace;
    return ::api::logger::Info;
  }
};

// The instance requests of the node itself: they act on the instance manager, not on one instance.
class WebClientHandler final : public ::api::manage::WebClientService {
 public:
  using Requests = std::shared_ptr<rpc_service::InstanceManageService>;

  WebClientHandler(ManagerPtr manager, asio::any_io_executor node, rpc_service::WebClientHooks hooks)
      : requests_(std::make_shared<rpc_service::InstanceManageService>(std::move(manager), node, std::move(hooks))),
        node_(std::move(node)) {}

  RpcTask<::api::manage::ValidateConfigResponse> validate_config(BaseController,
                                                                ::api::manage::ValidateConfigRequest request) override {
    auto toml = requests_->validate_config(request.has_config() ? &request.config() : nullptr);
    if (!toml) co_return velmora::err(RpcError::execution(toml.error().message()));
    ::api::manage::ValidateConfigResponse response;
    response.set_toml_config(std::move(toml).value());
    co_return response;
  }

  RpcTask<::api::manage::RunNetworkInstanceResponse> run_network_instance(
      BaseController, ::api::manage::RunNetworkInstanceRequest request) override {
    auto op = run_here(requests_, std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

  RpcTask<::api::manage::RetainNetworkInstanceResponse> retain_network_instance(
      BaseController, ::api::manage::RetainNetworkInstanceRequest request) override {
    auto op = retain_here(requests_, std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

  RpcTask<::api::manage::CollectNetworkInfoResponse> collect_network_info(
      BaseController, ::api::manage::CollectNetworkInfoRequest request) override {
    auto op = collect_here(requests_, std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

  RpcTask<::api::manage::ListNetworkInstanceResponse> list_network_instance(
      BaseController, ::api::manage::ListNetworkInstanceRequest) override {
    ::api::manage::ListNetworkInstanceResponse response;
    for (const auto& id : requests_->list_network_instance()) *response.add_inst_ids() = message_of(id);
    co_return response;
  }

  RpcTask<::api::manage::DeleteNetworkInstanceResponse> delete_network_instance(
      BaseController, ::api::manage::DeleteNetworkInstanceRequest request) override {
    auto op = delete_here(requests_, std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

  RpcTask<::api::manage::GetNetworkInstanceConfigResponse> get_network_instance_config(
      BaseController, ::api::manage::GetNetworkInstanceConfigRequest request) override {
    auto op = get_config_here(requests_, std::move(request));
    auto result = co_await on_node(node_, std::move(op));
    co_return result;
  }

  RpcTask<::api::manage::ListNetworkInstanceMetaResponse> list_network_instance_meta(
      BaseController, ::api::manage::ListNetworkInstanceMetaRequest request) override {
    ::api::manage::ListNetworkInstanceMetaResponse response;
    for (auto& meta : requests_->list_network_instance_meta(request.inst_ids())) *response.add_metas() = std::move(meta);
    co_return response;
  }

 private:
  // The steps that change the instance manager or wait on instances, run on the node's scheduler; each holds the
  // requests object, so that a call cut short here still has it there.
  static RpcTask<::api::manage::RunNetworkInstanceResponse> run_here(Requests requests,
                                                                     ::api::manage::RunNetworkInstanceRequest request) {
    std::optional<common::Uuid> id;
    if (request.has_inst_id()) id = uuid_of(request.inst_id());
    const std::optional<bool> from_webhook = rpc_service::origin_mark_of_source(request.source());
    auto started = co_await requests->run_network_instance(id, request.has_config() ? &request.config() : nullptr,
                                                           request.overwrite(), from_webhook);
    if (!started) co_return velmora::err(RpcError::execution(started.error().message()));
    ::api::manage::RunNetworkInstanceResponse response;
    *response.mutable_inst_id() = message_of(*started);
    co_return response;
  }

  static RpcTask<::api::manage::RetainNetworkInstanceResponse> retain_here(
      Requests requests, ::api::manage::RetainNetworkInstanceRequest request) {
    auto left = co_await requests->retain_network_instance(uuids_of(request.inst_ids()));
    ::api::manage::RetainNetworkInstanceResponse response;
    for (const auto& id : left) *response.add_remain_inst_ids() = message_of(id);
    co_return response;
  }

  static RpcTask<::api::manage::CollectNetworkInfoResponse> collect_here(
      Requests requests, ::api::manage::CollectNetworkInfoRequest request) {
    auto infos = co_await requests->collect_network_info(uuids_of(request.inst_ids()));
    ::api::manage::CollectNetworkInfoResponse response;
    auto& map = *response.mutable_info()->mutable_map();
    for (auto& [id, info] : infos) map[common::to_string(id)] = std::move(info);
    co_return response;
  }

  static RpcTask<::api::manage::DeleteNetworkInstanceResponse> delete_here(
      Requests requests, ::api::manage::DeleteNetworkInstanceRequest request) {
    auto left = co_await requests->delete_network_instance(uuids_of(request.inst_ids()));
    ::api::manage::DeleteNetworkInstanceResponse response;
    for (const auto& id : left) *response.add_remain_inst_ids() = message_of(id);
    co_return response;
  }

  static RpcTask<::api::manage::GetNetworkInstanceConfigResponse> get_config_here(
      Requests requests, ::api::manage::GetNetworkInstanceConfigRequest request) {
    std::optional<common::Uuid> id;
    if (request.has_inst_id()) id = uuid_of(request.inst_id());
    auto answer = co_await requests->get_network_instance_config(id);
    co_return answer;
  }

  Requests requests_;
  asio::any_io_executor node_;
};

}  // namespace

void mask_config_secrets(::api::manage::NetworkConfig& config) {
  constexpr const char* kMask = "********";
  if (config.has_network_secret()) config.set_network_secret(kMask);
  if (config.has_secure_mode() && config.secure_mode().has_local_private_key()) {
    config.mutable_secure_mode()->set_local_private_key(kMask);
  }
  if (config.has_acl() && config.acl().has_acl_v1() && config.acl().acl_v1().has_group()) {
    for (auto& declared : *config.mutable_acl()->mutable_acl_v1()->mutable_group()->mutable_declares()) {
      if (!declared.group_secret().empty()) declared.set_group_secret(kMask);
    }
  }
}

velmora::Result<std::shared_ptr<launcher::InstanceApiService>, std::string> resolve_api_instance(
    const instance_manager::NetworkInstanceManager& manager, const ::api::instance::InstanceIdentifier* identifier) {
  auto chosen = resolve_instance(manager, identifier);
  if (!chosen) return velmora::err(std::move(chosen).error());
  return std::move(chosen->api);
}

velmora::Result<ResolvedInstance, std::string> resolve_instance(
    const instance_manager::NetworkInstanceManager& manager, const ::api::instance::InstanceIdentifier* identifier) {
  const auto by_id = [&](const common::Uuid& id) -> velmora::Result<ResolvedInstance, std::string> {
    auto instance = manager.instance_map_get(id);
    std::shared_ptr<launcher::InstanceApiService> api = instance ? instance->get_api_service() : nullptr;
    if (!api) return velmora::err(std::string("Instance not found or API service not available"));
    return ResolvedInstance{id, std::move(api), instance->config_origin().permission};
  };
  if (identifier != nullptr && identifier->has_id()) return by_id(uuid_of(identifier->id()));
  std::optional<std::string> name;
  if (identifier != nullptr && identifier->has_instance_selector() && identifier->instance_selector().has_name()) {
    name = identifier->instance_selector().name();
  }
  std::size_t matches = 0;
  common::Uuid chosen;
  for (const auto& id : manager.list_instance_ids()) {
    auto instance = manager.instance_map_get(id);
    if (!instance) continue;
    if (name && instance->config()->get_inst_name() != *name) continue;
    ++matches;
    chosen = id;
  }
  if (matches == 0) return velmora::err(std::string("No instance matches the selector"));
  if (matches > 1) {
    return velmora::err(std::to_string(matches) + " instances match the selector, please specify the instance ID");
  }
  return by_id(chosen);
}

void register_api_services(const ManagerPtr& manager, rpc::ServiceRegistry& registry,
                           const asio::any_io_executor& executor, rpc_service::WebClientHooks hooks) {
  registry.register_service(std::make_shared<PeerManageHandler>(manager, executor), "");
  registry.register_service(std::make_shared<ConnectorManageHandler>(manager, executor), "");
  registry.register_service(std::make_shared<MappedListenerHandler>(manager, executor), "");
  registry.register_service(std::make_shared<VpnPortalHandler>(manager, executor), "");
  for (const char* domain : kTcpProxyDomains) {
    registry.register_service(std::make_shared<TcpProxyHandler>(manager, executor, domain), domain);
  }
  registry.register_service(std::make_shared<AclManageHandler>(manager, executor), "");
  registry.register_service(std::make_shared<PortForwardHandler>(manager, executor), "");
  registry.register_service(std::make_shared<StatsHandler>(manager), "");
  registry.register_service(std::make_shared<LoggerHandler>(), "");
  registry.register_service(std::make_shared<ConfigHandler>(manager, executor), "");
  registry.register_service(std::make_shared<WebClientHandler>(manager, executor, std::move(hooks)), "");
  registry.register_service(std::make_shared<PeerCenterHandler>(manager, executor), "");
  registry.register_service(std::make_shared<CredentialManageHandler>(manager, executor), "");
}

}  // namespace tarnwick::portal
