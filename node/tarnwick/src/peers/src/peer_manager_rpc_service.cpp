#include "tarnwick/peers/peer_manager_rpc_service.hpp"

#include <google/protobuf/util/time_util.h>

#include "peer_manager_internal.hpp"
#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/config/secret_mask.hpp"
#include "velmora/base/byte_order.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

using namespace api::instance;

namespace {

proto::RpcError unavailable() { return proto::RpcError::execution(common::peer_manager_unavailable_error().message()); }

std::string network_text(const velmora::net::Ipv4Network& net) {
  return velmora::net::to_string(net.address()) + "/" + std::to_string(net.prefix_len());
}

::common::Ipv6Inet ipv6_inet_pb(const velmora::net::Ipv6Inet& inet) {
  ::common::Ipv6Inet out;
  auto* a = out.mutable_address();
  const auto& o = inet.address.octets;
  auto word = [&](int i) { return velmora::load_be32(o.data() + i); };
  a->set_part1(word(0));
  a->set_part2(word(4));
  a->set_part3(word(8));
  a->set_part4(word(12));
  out.set_network_length(inet.prefix_len);
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + velmora::quote_debug(items[i]);
  return out + "]";
}

}  // namespace

proto::RpcTask<ListPeerResponse> PeerManagerRpcService::list_peer(proto::BaseController, ListPeerRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  auto own = manager->get_peer_map();
  auto client = manager->get_foreign_network_client()->get_peer_map();
  std::vector<std::uint32_t> ids = own->list_peers();
  for (auto id : client->list_peers()) ids.push_back(id);
  ListPeerResponse response;
  for (auto id : ids) {
    PeerInfo* info = response.add_peer_infos();
    info->set_peer_id(id);
    MeshPeerPtr peer = own->get_peer(id);
    if (!peer) peer = client->get_peer(id);
    if (!peer) continue;
    for (auto& conn : peer->list_peer_conns()) *info->add_conns() = std::move(conn);
    // Always present: the nil id while the peer has no default connection (none chosen yet, or reset).
    *info->mutable_default_conn_id() = uuid_to_pb(peer->default_conn_id().value_or(PeerConnId{}));
    for (const auto& conn_id : peer->directly_connected_conn_ids()) *info->add_directly_connected_conns() = uuid_to_pb(conn_id);
  }
  co_return response;
}

proto::RpcTask<ListPublicIpv6InfoResponse> PeerManagerRpcService::list_public_ipv6_info(proto::BaseController,
                                                                                       ListPublicIpv6InfoRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  co_return co_await manager->get_route()->list_public_ipv6_info();
}

proto::RpcTask<ListRouteResponse> PeerManagerRpcService::list_route(proto::BaseController, ListRouteRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  ListRouteResponse response;
  for (auto& route : co_await manager->list_routes()) *response.add_routes() = std::move(route);
  co_return response;
}

proto::RpcTask<DumpRouteResponse> PeerManagerRpcService::dump_route(proto::BaseController, DumpRouteRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  DumpRouteResponse response;
  response.set_result(co_await manager->get_route()->dump());
  co_return response;
}

proto::RpcTask<ListForeignNetworkResponse> PeerManagerRpcService::list_foreign_network(
    proto::BaseController, ListForeignNetworkRequest request) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  co_return co_await manager->get_foreign_network_manager()->list_foreign_networks(request.include_trusted_keys());
}

proto::RpcTask<ListGlobalForeignNetworkResponse> PeerManagerRpcService::list_global_foreign_network(
    proto::BaseController, ListGlobalForeignNetworkRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  auto infos = co_await manager->get_route()->list_foreign_network_infos();
  std::stable_sort(infos.begin(), infos.end(),
                   [](const auto& a, const auto& b) { return a.first.peer_id() < b.first.peer_id(); });
  ListGlobalForeignNetworkResponse response;
  for (const auto& [key, value] : infos) {
    auto& networks = (*response.mutable_foreign_networks())[key.peer_id()];
    auto* one = networks.add_foreign_networks();
    one->set_network_name(key.network_name());
    for (auto id : value.foreign_peer_ids()) one->add_peer_ids(id);
    one->set_last_updated(google::protobuf::util::TimeUtil::ToString(value.last_update()));
    one->set_version(value.version());
  }
  co_return response;
}

proto::RpcTask<ShowNodeInfoResponse> PeerManagerRpcService::show_node_info(proto::BaseController,
                                                                           ShowNodeInfoRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  const auto& ctx = manager->get_global_ctx();
  auto& config = ctx->config();
  ShowNodeInfoResponse response;
  NodeInfo* node = response.mutable_node_info();
  node->set_peer_id(manager->my_peer_id());
  if (auto ipv4 = config.get_ipv4()) node->set_ipv4_addr(velmora::net::to_string(*ipv4));
  for (const auto& proxy : config.get_proxy_cidrs()) {
    if (proxy.mapped_cidr) {
      node->add_proxy_cidrs(network_text(proxy.cidr) + "->" + network_text(*proxy.mapped_cidr));
    } else {
      node->add_proxy_cidrs(velmora::net::to_string(proxy.cidr));
    }
  }
  node->set_hostname(ctx->get_hostname());
  if (auto stun = ctx->get_stun_info_collector()) *node->mutable_stun_info() = stun->get_stun_info();
  node->set_inst_id(common::to_string(config.get_id()));
  for (const auto& url : ctx->get_running_listeners()) node->add_listeners(url.as_str());
  node->set_config(config::mask_secret_values(config.dump()));
  node->set_version(version_);
  *node->mutable_feature_flag() = ctx->get_feature_flags();
  if (auto collector = ctx->get_ip_collector()) *node->mutable_ip_list() = collector->collect_local_ip_list();
  if (auto public_v6 = co_await manager->get_route()->get_my_public_ipv6_addr()) {
    *node->mutable_public_ipv6_addr() = ipv6_inet_pb(*public_v6);
  }
  if (auto prefix = ctx->get_public_ipv6()) *node->mutable_ipv6_public_addr_prefix() = ipv6_inet_pb(*prefix);
  co_return response;
}

proto::RpcTask<GetForeignNetworkSummaryResponse> PeerManagerRpcService::get_foreign_network_summary(
    proto::BaseController, GetForeignNetworkSummaryRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  GetForeignNetworkSummaryResponse response;
  *response.mutable_summary() = co_await manager->get_route()->get_foreign_network_summary();
  co_return response;
}

proto::RpcTask<GetAclStatsResponse> AclManageService::get_acl_stats(proto::BaseController, GetAclStatsRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  GetAclStatsResponse response;
  *response.mutable_acl_stats() = manager->acl_filter()->processor()->stats();
  co_return response;
}

proto::RpcTask<GetWhitelistResponse> AclManageService::get_whitelist(proto::BaseController, GetWhitelistRequest) {
  auto manager = manager_.lock();
  if (!manager) co_return velmora::err(unavailable());
  auto& config = manager->get_global_ctx()->config();
  const auto tcp = config.get_tcp_whitelist();
  const auto udp = config.get_udp_whitelist();
  VELMORA_LOG_INFO(kPeerManagerTarget, "Getting whitelist - TCP: {}, UDP: {}", list_text(tcp), list_text(udp));
  GetWhitelistResponse response;
  for (const auto& p : tcp) response.add_tcp_ports(p);
  for (const auto& p : udp) response.add_udp_ports(p);
  co_return response;
}

}  // namespace tarnwick::peers
