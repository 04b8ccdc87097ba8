#pragma once
// The management services answered from a peer manager's state: PeerManageRpc (peers with their connections,
// routes, the route dump, foreign networks, the node's own description, public IPv6) and AclManageRpc
// (the port whitelists and the ACL statistics).
//
// Both hold the manager weakly: once it is gone every call fails with
// "tarnwick::peers::peer_manager::PeerManager not available".
//
// show_node_info's `config` is the configuration text with every secret value masked (network secret, private
// keys, group secrets), as the configuration's own error messages show it.

#include <memory>
#include <string>

#include "tarnwick/peers/peer_manager.hpp"
#include "api_instance.svc.hpp"

namespace tarnwick::peers {

class PeerManagerRpcService final : public api::instance::PeerManageRpc {
 public:
  // `version`: the node's version text as the command line prints it.
  PeerManagerRpcService(std::weak_ptr<PeerManager> manager, std::string version)
      : manager_(std::move(manager)), version_(std::move(version)) {}

  proto::RpcTask<api::instance::ListPeerResponse> list_peer(proto::BaseController controller,
                                                            api::instance::ListPeerRequest request) override;
  proto::RpcTask<api::instance::ListPublicIpv6InfoResponse> list_public_ipv6_info(
      proto::BaseController controller, api::instance::ListPublicIpv6InfoRequest request) override;
  proto::RpcTask<api::instance::ListRouteResponse> list_route(proto::BaseController controller,
                                                              api::instance::ListRouteRequest request) override;
  proto::RpcTask<api::instance::DumpRouteResponse> dump_route(proto::BaseController controller,
                                                              api::instance::DumpRouteRequest request) override;
  proto::RpcTask<api::instance::ListForeignNetworkResponse> list_foreign_network(
      proto::BaseController controller, api::instance::ListForeignNetworkRequest request) override;
  proto::RpcTask<api::instance::ListGlobalForeignNetworkResponse> list_global_foreign_network(
      proto::BaseController controller, api::instance::ListGlobalForeignNetworkRequest request) override;
  proto::RpcTask<api::instance::ShowNodeInfoResponse> show_node_info(proto::BaseController controller,
                                                                     api::instance::ShowNodeInfoRequest request) override;
  proto::RpcTask<api::instance::GetForeignNetworkSummaryResponse> get_foreign_network_summary(
      proto::BaseController controller, api::instance::GetForeignNetworkSummaryRequest request) override;

 private:
  std::weak_ptr<PeerManager> manager_;
  const std::string version_;
};

class AclManageService final : public api::instance::AclManageRpc {
 public:
  explicit AclManageService(std::weak_ptr<PeerManager> manager) : manager_(std::move(manager)) {}

  proto::RpcTask<api::instance::GetAclStatsResponse> get_acl_stats(proto::BaseController controller,
                                                                   api::instance::GetAclStatsRequest request) override;
  proto::RpcTask<api::instance::GetWhitelistResponse> get_whitelist(proto::BaseController controller,
                                                                    api::instance::GetWhitelistRequest request) override;

 private:
  std::weak_ptr<PeerManager> manager_;
};

}  // namespace tarnwick::peers
