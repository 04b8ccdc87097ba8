#include <algorithm>

#include "tarnwick/launcher/network_instance.hpp"
#include "tarnwick/launcher/running_info.hpp"

namespace tarnwick::launcher {
namespace {

using Info = ::api::manage::NetworkInstanceRunningInfo;

common::Error rpc_failure(const proto::RpcError& error) { return common::Error::from_text(error.message()); }

}  // namespace

std::vector<::api::instance::PeerRoutePair> build_peer_route_pairs(std::vector<::api::instance::Route> routes,
                                                                   std::vector<::api::instance::PeerInfo> peers) {
  std::vector<::api::instance::PeerRoutePair> pairs;
  pairs.reserve(routes.size());
  for (auto& route : routes) {
    ::api::instance::PeerRoutePair pair;
    auto peer = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.peer_id() == route.peer_id(); });
    if (peer != peers.end()) *pair.mutable_peer() = *peer;
    *pair.mutable_route() = std::move(route);
    pairs.push_back(std::move(pair));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const bool a_public = a.route().has_feature_flag() && a.route().feature_flag().is_public_server();
    const bool b_public = b.route().has_feature_flag() && b.route().feature_flag().is_public_server();
    if (a_public != b_public) return a_public;
    const auto addr = [](const ::api::instance::Route& r) {
      return r.has_ipv4_addr() && r.ipv4_addr().has_address() ? r.ipv4_addr().address().addr() : 0u;
    };
    return addr(a.route()) < addr(b.route());
  });
  return pairs;
}

boost::asio::awaitable<velmora::Result<Info, common::Error>> NetworkInstance::get_running_info() const {
  if (!shared_) co_return velmora::err(common::Error::from_static("instance is not running, please start the instance first"));
  auto api = get_api_service();
  if (!api) co_return velmora::err(common::Error::from_static("failed to get api service, instance may not be running"));
  const proto::BaseController controller;

  auto peers = co_await api->peer_manage->list_peer(controller, {});
  if (!peers) co_return velmora::err(rpc_failure(peers.error()));
  auto node = co_await api->peer_manage->show_node_info(controller, {});
  if (!node) co_return velmora::err(rpc_failure(node.error()));
  if (!node->has_node_info()) co_return velmora::err(common::Error::from_static("failed to get my node info"));
  auto portal = co_await api->vpn_portal->get_vpn_portal_info(controller, {});
  if (!portal) co_return velmora::err(rpc_failure(portal.error()));
  auto routes = co_await api->peer_manage->list_route(controller, {});
  if (!routes) co_return velmora::err(rpc_failure(routes.error()));
  auto summary = co_await api->peer_manage->get_foreign_network_summary(controller, {});
  if (!summary) co_return velmora::err(rpc_failure(summary.error()));
  auto config = co_await api->config->get_config(controller, {});
  if (!config) co_return velmora::err(rpc_failure(config.error()));
  if (!config->has_config()) co_return velmora::err(common::Error::from_static("failed to get config"));

  Info info;
  info.set_dev_name(config->config().dev_name());
  const auto& n = node->node_info();
  auto* my = info.mutable_my_node_info();
  if (auto inet = velmora::net::parse_ipv4_inet(n.ipv4_addr()); !n.ipv4_addr().empty() && inet) {
    my->mutable_virtual_ipv4()->mutable_address()->set_addr(inet->address.to_u32());
    my->mutable_virtual_ipv4()->set_network_length(inet->prefix_len);
  }
  my->set_hostname(n.hostname());
  my->set_version(options_.version);
  *my->mutable_ips() = n.ip_list();
  *my->mutable_stun_info() = n.stun_info();
  for (const auto& listener : n.listeners()) {
    if (auto url = velmora::net::Url::parse(listener)) my->add_listeners()->set_url(url->as_str());
  }
  if (portal->has_vpn_portal_info()) my->set_vpn_portal_cfg(portal->vpn_portal_info().client_config());
  my->set_peer_id(n.peer_id());

  for (const auto& e : get_events()) info.add_events(event_record_json(e));
  std::vector<::api::instance::Route> route_list(routes->routes().begin(), routes->routes().end());
  std::vector<::api::instance::PeerInfo> peer_list(peers->peer_infos().begin(), peers->peer_infos().end());
  for (auto& pair : build_peer_route_pairs(route_list, peer_list)) *info.add_peer_route_pairs() = std::move(pair);
  for (auto& r : route_list) *info.add_routes() = std::move(r);
  for (auto& p : peer_list) *info.add_peers() = std::move(p);
  if (summary->has_summary()) *info.mutable_foreign_network_summary() = summary->summary();
  info.set_running(is_running());
  if (auto error = get_latest_error_msg()) info.set_error_msg(*error);
  co_return info;
}

}  // namespace tarnwick::launcher
